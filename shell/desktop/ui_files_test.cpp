/*
 * Looks up request paths and names in the data compiled into this test's own executable and checks
 * the bytes and content types returned. The lookups keep no state, so the tests can run in any
 * order.
 */
#include "shell/desktop/ui_files.h"

#include "shell/common/files.h"

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "shell/desktop/desktop_internal.h"

namespace kesto {
namespace {

TEST(UiFilesTest, ServesIndexForEveryPathThatNamesNoFile) {
  const auto index = find_ui_file("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  // "/taches/12/modifier" is a well-formed name that no file has, ".." ends the name parsing with
  // nothing, and "//index.html" and "/./index.html" both reduce to "index.html".
  for (const char* path : {"/", "", "/taches/12/modifier", "/../../etc/passwd", "/./index.html",
                           "/journal?x=1#top", "//index.html"}) {
    SCOPED_TRACE(path);
    const auto file = find_ui_file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bytes, index->bytes);
  }
}

// A built page that names a file left out of the binary would show an empty window.
TEST(UiFilesTest, ServesTheBuiltScreensAndEveryFileTheirPageNames) {
  if (!std::filesystem::exists(std::filesystem::path(KESTO_SOURCE_DIR) / "ui/dist/index.html")) {
    GTEST_SKIP() << "the screens are not built: the stand-in page is served";
  }
  const auto index = find_ui_file("/");
  ASSERT_TRUE(index);
  const std::string page(index->bytes);
  const std::regex reference(R"re((src|href)="(/assets/[^"]+)")re");
  int named = 0;
  for (auto match = std::sregex_iterator(page.begin(), page.end(), reference);
       match != std::sregex_iterator(); ++match, ++named) {
    const std::string path = (*match)[2];
    SCOPED_TRACE(path);
    const auto file = find_ui_file(path);
    ASSERT_TRUE(file);
    // A missing file still yields a result, because the lookup falls back to index.html; only
    // different bytes prove that the asset itself was found.
    EXPECT_NE(file->bytes, index->bytes);
    EXPECT_EQ(file->content_type, content_type_for(path));
  }
  // Without this floor, a page in which the pattern matches nothing would pass with the loop never
  // entered.
  EXPECT_GE(named, 2) << page;
}

TEST(UiFilesTest, NamesTheContentTypes) {
  // The dot in "assets.v2/README" belongs to the folder, so it must not start an extension.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"assets/index-4f2a.js", "text/javascript; charset=utf-8"},
      {"assets/index.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"fonts/inter.woff2", "font/woff2"},
      {"LICENSE", "application/octet-stream"},
      {"assets.v2/README", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
  }
}

TEST(UiFilesTest, EmbedsTheBridgeAndTheIcon) {
  EXPECT_NE(bridge_script().find("__KESTO_DESKTOP__"), std::string_view::npos);
  // A PNG begins with the byte 0x89, so its letters sit at offsets 1 to 3.
  EXPECT_EQ(app_icon_png().substr(1, 3), "PNG");
}

// kNoticeBody in desktop_shell_test.cpp spells out the same text, so change both together.
TEST(UiFilesTest, BackgroundNoticeHasThirtySpacesBetweenItsSentences) {
  EXPECT_EQ(background_notice_body(),
            "Les sauvegardes planifiées et la surveillance restent actives." +
                std::string(30, ' ') +
                "Rouvrez la fenêtre depuis l'icône de la zone de notification.");
}

}  // namespace
}  // namespace kesto
