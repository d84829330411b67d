// The real binary under Xvfb, with a window manager and a private D-Bus session.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/desktop/tests/desktop_session.h"

namespace kesto::desktop_test {
namespace {

constexpr const char* kNoticeTitle = "Kesto Backup continue en arrière-plan";
constexpr const char* kNoticeBody =
    "Les sauvegardes planifiées et la surveillance restent actives.                              "
    "Rouvrez la fenêtre depuis l'icône de la zone de notification.";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Grey-level spread of a window that shows a page rather than a blank surface.
constexpr double kPaintedSpread = 0.03;

// The product binary serves the built screens; the test host serves the stand-in page, which puts
// what it learns in its title and answers the tests' keys (or the screens, on request).
class DesktopShellTest : public ::testing::Test {
 public:
  DesktopSession session;

  // Starts the product and waits for its window and its page to be painted.
  std::unique_ptr<Child> start_product() {
    auto app = session.launch(session.binary());
    window = session.wait_for_visible_main_window();
    EXPECT_TRUE(window) << session.read_log();
    if (window) {
      EXPECT_TRUE(eventually([&] { return painted(); }));
    }
    return app;
  }

  // Starts the test host and waits for its window and its page's first answer.
  std::unique_ptr<Child> start_test_host(const Child::Env& env = {}) {
    auto app = session.launch(session.test_host(), env);
    window = session.wait_for_visible_main_window();
    EXPECT_TRUE(window) << session.read_log();
    if (window) {
      EXPECT_TRUE(eventually([&] { return page_answered(); })) << session.window_title(*window);
    }
    return app;
  }

  bool painted() {
    return window && session.screenshot_spread("window.png", *window) > kPaintedSpread;
  }

  // The stand-in page's call of app_info came back through the invoke channel: the page put the
  // answer in its title.
  bool page_answered() {
    return window &&
           session.window_title(*window).find("app_info 1.1.0 linux") != std::string::npos;
  }

  bool hidden() { return window && !session.window_geometry(*window).viewable; }

  bool shown_and_focused() {
    return window && session.window_geometry(*window).viewable && session.active_window() == window;
  }

  std::optional<unsigned long> window;
};

// A first start goes to the first-account screen, which shows only once has_users has answered
// through the WebKit channel; creating the account goes through it too.
TEST_F(DesktopShellTest, ShowsTheScreensAndTalksToThemThroughWebKit) {
  if (!fs::exists(fs::path(KESTO_SOURCE_DIR) / "ui/dist/index.html")) {
    GTEST_SKIP() << "the screens are not built: the stand-in page is served";
  }
  const fs::path text_file = session.root() / "page.txt";
  const auto page_shows = [&](const std::string& path, const std::string& text) {
    return eventually([&] {
      const std::string page = read_text(text_file);
      return first_line(page) == path && page.find(text) != std::string::npos;
    });
  };
  auto app = session.launch(session.test_host(), {{"KESTO_TEST_SCREENS", "1"},
                                                  {"KESTO_TEST_PAGE_TEXT", text_file.string()}});
  window = session.wait_for_visible_main_window();
  ASSERT_TRUE(window) << session.read_log();
  const Geometry geometry = session.window_geometry(*window);
  EXPECT_EQ(geometry.width, 1280);
  EXPECT_EQ(geometry.height, 840);

  ASSERT_TRUE(page_shows("/bienvenue", "Créer votre compte")) << read_text(text_file);
  EXPECT_NE(read_text(text_file).find("Bienvenue dans Kesto Backup"), std::string::npos);
  EXPECT_EQ(session.window_title(*window), "Kesto Backup");
  EXPECT_TRUE(eventually([&] { return painted(); }));

  // The username field has the focus; Enter in the confirmation sends the form.
  session.press_keys(*window, "--delay 60 a l i c e Tab 1 2 3 4 Tab 1 2 3 4 Return");
  EXPECT_TRUE(page_shows("/", "Protégez un premier dossier")) << read_text(text_file);
  EXPECT_EQ(session.window_title(*window), "Kesto Backup");
  EXPECT_TRUE(app->running());
}

// The account list that an older version kept in the window's storage is taken over once: the
// screens import it, say so, and forget the old list.
TEST_F(DesktopShellTest, AnOldAccountListInTheWindowIsImportedOnce) {
  if (!fs::exists(fs::path(KESTO_SOURCE_DIR) / "ui/dist/index.html")) {
    GTEST_SKIP() << "the screens are not built: the stand-in page is served";
  }
  const fs::path text_file = session.root() / "page.txt";
  const std::string script =
      "if (!sessionStorage.getItem('seeded')) {"
      "  sessionStorage.setItem('seeded', '1');"
      "  localStorage.setItem('kesto_backup_users_v2', JSON.stringify([{username: 'claire',"
      "    displayName: 'Claire', salt: 's1', passwordHash: 'ab'}]));"
      "  location.reload();"
      "}";
  auto app = session.launch(session.test_host(), {{"KESTO_TEST_SCREENS", "1"},
                                                  {"KESTO_TEST_PAGE_TEXT", text_file.string()},
                                                  {"KESTO_TEST_ONCE_SCRIPT", script}});
  window = session.wait_for_visible_main_window();
  ASSERT_TRUE(window) << session.read_log();
  EXPECT_TRUE(eventually([&] {
    const std::string page = read_text(text_file);
    return first_line(page) == "/connexion" && page.find("1 compte(s) repris") != std::string::npos;
  })) << read_text(text_file);
  // The list was taken over: the screen offers the imported account to sign in.
  EXPECT_TRUE(eventually([&] { return read_text(text_file).find("Claire") != std::string::npos; }))
      << read_text(text_file);
  EXPECT_TRUE(app->running());
}

TEST_F(DesktopShellTest, SecondLaunchEndsAndBringsTheFirstWindowBack) {
  auto first = start_product();
  ASSERT_TRUE(window);
  const struct {
    const char* how;
    std::function<void()> put_away;
  } cases[] = {
      {"minimised", [&] { session.run("xdotool windowminimize " + std::to_string(*window)); }},
      {"hidden in the tray", [&] { session.request_close(*window); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.put_away();
    ASSERT_TRUE(eventually([&] { return hidden(); }));
    auto second = session.launch(session.binary(), {}, "second.log");
    EXPECT_EQ(second->wait(30s), 0) << session.read_log("second.log");
    EXPECT_TRUE(eventually([&] { return shown_and_focused(); }));
    // What the first instance said, should it have ended (once seen under load in the sanitizer
    // build, with nothing to tell why).
    EXPECT_TRUE(first->running()) << session.read_log();
  }
  EXPECT_EQ(session.run("xdotool search --onlyvisible --name '^Kesto Backup' | wc -l"), "1\n");
}

TEST_F(DesktopShellTest, ClosingHidesIntoTheTrayAndNotifiesOnce) {
  auto app = start_product();
  ASSERT_TRUE(window);
  const auto tray = session.wait_for_tray_item();
  ASSERT_TRUE(tray);
  EXPECT_EQ(session.tray_property(*tray, "Id"), "kesto-backup");
  EXPECT_EQ(session.tray_property(*tray, "Title"), "Kesto Backup");
  EXPECT_EQ(session.tray_menu_labels(*tray),
            (std::vector<std::string>{"Ouvrir Kesto Backup", "Lancer les sauvegardes dues", "-",
                                      "Quitter"}));

  session.request_close(*window);
  ASSERT_TRUE(eventually([&] { return hidden(); }));
  session.click_tray_entry(*tray, "Ouvrir Kesto Backup");
  ASSERT_TRUE(eventually([&] { return shown_and_focused(); }));
  session.request_close(*window);
  ASSERT_TRUE(eventually([&] { return hidden(); }));

  ASSERT_TRUE(eventually([&] { return !session.notifications().empty(); }));
  std::this_thread::sleep_for(2s);  // time for a wrong second notification to arrive
  const auto notes = session.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app_name, "Kesto Backup");
  EXPECT_EQ(notes[0].summary, kNoticeTitle);
  EXPECT_EQ(notes[0].body, kNoticeBody);
  EXPECT_TRUE(app->running());
}

// Installed, the program names the theme's icon to the window manager, the tray and the
// notifications; run from its build folder, it shows the image compiled into it.
class DesktopIconTest : public DesktopShellTest {
 public:
  static constexpr const char* kId = "com.lorvane.kesto-backup";

  static bool installed_on_this_machine() {
    const std::string svg = std::string("share/icons/hicolor/scalable/apps/") + kId + ".svg";
    return fs::exists("/usr/" + svg) || fs::exists("/usr/local/" + svg);
  }

  void install_icon() {
    const fs::path apps = session.root() / "home/.local/share/icons/hicolor/128x128/apps";
    fs::create_directories(apps);
    fs::copy_file(fs::path(KESTO_SOURCE_DIR) / "shell/desktop/icons/kesto-backup.png",
                  apps / (std::string(kId) + ".png"));
  }

  void expect_icons(const std::string& tray_icon, const std::string& notification_icon) {
    auto app = session.launch(session.binary());
    window = session.wait_for_visible_main_window();
    ASSERT_TRUE(window) << session.read_log();
    const auto tray = session.wait_for_tray_item();
    ASSERT_TRUE(tray);
    EXPECT_EQ(session.tray_property(*tray, "IconName"), tray_icon);
    EXPECT_EQ(session.tray_property(*tray, "IconThemePath").empty(), tray_icon == kId);
    EXPECT_NE(session.run("xprop -id " + std::to_string(*window) + " _NET_WM_ICON | head -c 100")
                  .find("_NET_WM_ICON(CARDINAL)"),
              std::string::npos);
    session.request_close(*window);
    ASSERT_TRUE(eventually([&] { return !session.notifications().empty(); }));
    EXPECT_EQ(session.notifications().back().icon, notification_icon);
  }
};

TEST_F(DesktopIconTest, InstalledTheThemeIconEverywhere) {
  install_icon();
  expect_icons(kId, kId);
}

TEST_F(DesktopIconTest, FromTheBuildFolderTheEmbeddedImage) {
  if (installed_on_this_machine()) {
    GTEST_SKIP() << "the icon installed on this machine would be found";
  }
  expect_icons("kesto-backup", "");
}

TEST_F(DesktopShellTest, ClosingWithoutTheTrayFollowsTheQuitConfirmation) {
  const struct {
    const char* name;
    bool confirm;
    int running_backups;
    bool window_stays;
  } cases[] = {
      {"confirmation wanted, a backup runs", true, 1, true},
      {"no confirmation, a backup runs", false, 1, false},
      {"confirmation wanted, nothing runs", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.write_settings([&](AppSettings& settings) {
      settings.minimize_to_tray = false;
      settings.confirm_quit_while_running = c.confirm;
    });
    auto app = start_test_host({{"KESTO_TEST_FAKE_RUNS", std::to_string(c.running_backups)}});
    ASSERT_TRUE(window);
    session.request_close(*window);
    if (c.window_stays) {
      EXPECT_TRUE(eventually([&] {
        return session.window_title(*window).find("quit-requested") != std::string::npos;
      })) << session.window_title(*window);
      EXPECT_TRUE(session.window_geometry(*window).viewable);
      EXPECT_TRUE(app->running());
      EXPECT_TRUE(session.notifications().empty());
    } else {
      EXPECT_EQ(app->wait(30s), 0) << session.read_log();
    }
  }
}

TEST_F(DesktopShellTest, QuittingEndsAtOnceAndStopsEveryBackup) {
  const fs::path flags = session.root() / "flags.txt";
  const struct {
    const char* how;
    std::function<void(DesktopShellTest&)> quit;
  } cases[] = {
      {"tray Quitter",
       [](DesktopShellTest& test) {
         const auto tray = test.session.wait_for_tray_item();
         ASSERT_TRUE(tray);
         test.session.click_tray_entry(*tray, "Quitter");
       }},
      {"quit_application from the page",
       [](DesktopShellTest& test) { test.session.press_keys(*test.window, "ctrl+q"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(flags);
    auto app =
        start_test_host({{"KESTO_TEST_FAKE_RUNS", "2"}, {"KESTO_TEST_FLAGS_FILE", flags.string()}});
    ASSERT_TRUE(window);
    c.quit(*this);
    EXPECT_EQ(app->wait(30s), 0) << session.read_log();
    EXPECT_EQ(read_text(flags), "1 1\n2 1\n");
  }
}

TEST_F(DesktopShellTest, StartMinimizedShowsOnlyTheTray) {
  session.write_settings([](AppSettings& settings) { settings.start_minimized = true; });
  auto app = session.launch(session.test_host());
  ASSERT_TRUE(session.wait_for_tray_item()) << session.read_log();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(session.visible_main_window());
  EXPECT_TRUE(app->running());

  auto second = session.launch(session.test_host(), {}, "second.log");
  EXPECT_EQ(second->wait(30s), 0);
  window = session.wait_for_visible_main_window();
  EXPECT_TRUE(window);
  EXPECT_TRUE(eventually([&] { return page_answered(); }));
}

TEST_F(DesktopShellTest, WindowStateSurvivesARestart) {
  const auto quit = [&](Child& app) {
    const auto tray = session.wait_for_tray_item();
    ASSERT_TRUE(tray);
    session.click_tray_entry(*tray, "Quitter");
    ASSERT_EQ(app.wait(30s), 0);
  };
  {
    auto app = start_test_host();
    ASSERT_TRUE(window);
    session.run("xdotool windowsize " + std::to_string(*window) + " 1100 720");
    session.run("xdotool windowmove " + std::to_string(*window) + " 40 50");
    ASSERT_TRUE(eventually([&] {
      const Geometry g = session.window_geometry(*window);
      return g.width == 1100 && g.height == 720 && g.x == 40 && g.y == 50;
    }));
    std::this_thread::sleep_for(1s);  // the state is written once the moves settle
    quit(*app);
  }
  {
    auto app = start_test_host();
    ASSERT_TRUE(window);
    const Geometry g = session.window_geometry(*window);
    EXPECT_EQ(g.width, 1100);
    EXPECT_EQ(g.height, 720);
    EXPECT_EQ(g.x, 40);
    EXPECT_EQ(g.y, 50);
    // Maximised from the page (the screens' maximise button).
    session.press_keys(*window, "ctrl+m");
    ASSERT_TRUE(eventually([&] { return session.window_geometry(*window).width == 1600; }));
    std::this_thread::sleep_for(1s);
    quit(*app);
  }
  const std::string state =
      read_text(session.root() / "home/.config/com.lorvane.kesto-backup/" / ".window-state.json");
  EXPECT_NE(state.find("\"maximized\": true"), std::string::npos) << state;
  {
    auto app = start_test_host();
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return session.window_geometry(*window).width == 1600; }));
    // Restoring goes back to the remembered size.
    session.press_keys(*window, "ctrl+m");
    EXPECT_TRUE(eventually([&] {
      const Geometry g = session.window_geometry(*window);
      return g.width == 1100 && g.height == 720;
    }));
  }
}

TEST_F(DesktopShellTest, SaveDialogWritesTheChosenFileAsUtf8) {
  auto app = start_test_host();
  ASSERT_TRUE(window);
  session.press_keys(*window, "ctrl+s");
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    dialog = session.run("xdotool search --onlyvisible --name '^Exporter le journal$' | head -1");
    return !dialog.empty();
  }));
  dialog.pop_back();
  // The name is typed in ASCII: xdotool types a character missing from the keyboard map by
  // remapping a key for a moment, and on a loaded machine the dialog can read the key before the
  // map changes, saving under another name. The text written is what must stay UTF-8.
  const fs::path target = session.root() / "journal-exporte.txt";
  const auto written = [&] {
    return read_text(target) == "Journal exporté — déjà sauvegardé : élément №1\n";
  };
  // On a loaded machine the dialog may take the first keys before its name field is ready: as
  // long as it stays open with nothing written, the name is typed again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    session.run("timeout 10 xdotool windowactivate --sync " + dialog +
                " >/dev/null 2>&1; xdotool key ctrl+a; xdotool type --delay 40 '" +
                target.string() + "'; sleep 0.5; xdotool key Return");
    if (eventually(written, 15s) ||
        session.run("xdotool search --onlyvisible --name '^Exporter le journal$' | head -1")
            .empty()) {
      break;
    }
  }
  std::string listing;
  for (const auto& entry : fs::directory_iterator(session.root())) {
    listing += entry.path().filename().string() + "\n";
  }
  EXPECT_TRUE(eventually(written)) << read_text(target) << "\nin the folder:\n" << listing;
}

TEST_F(DesktopShellTest, LaunchFailureEndsWithItsTextAndNoWindow) {
  // No data folder can be made: every candidate's parent is a plain file.
  const fs::path blocker = session.root() / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto app = session.launch(session.binary(),
                            {{"XDG_DATA_HOME", blocker.string()}, {"HOME", blocker.string()}});
  const auto status = app->wait(60s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::string log = session.read_log();
  EXPECT_NE(log.find("Échec du lancement de Kesto Backup : aucun dossier de données inscriptible"),
            std::string::npos)
      << log;
  EXPECT_EQ(session.run("xdotool search --name 'Kesto Backup' 2>/dev/null"), "");
}

}  // namespace
}  // namespace kesto::desktop_test
