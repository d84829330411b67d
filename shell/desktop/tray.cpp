// The tray icon (a StatusNotifierItem through libayatana-appindicator) and its menu.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "app/commands/app_commands.h"
#include "app/db/data_dir.h"
#include "shell/common/diagnostic_log.h"
#include "shell/desktop/desktop_internal.h"
#include "shell/desktop/ui_files.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "kesto-backup";

// The indicator names its icon by theme name. Without an installed icon, the embedded image is
// written to a folder of our own that the indicator is told to look in. Nothing when the folder
// cannot be written.
std::optional<std::string> icon_folder() {
  const fs::path folder = fs::path(g_get_user_cache_dir()) / kApplicationId / "icons";
  const fs::path file = folder / (std::string(kIconName) + ".png");
  std::error_code error;
  fs::create_directories(folder, error);
  const std::string_view image = app_icon_png();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    return std::nullopt;
  }
  return folder.string();
}

GtkWidget* menu_item(GtkWidget* menu, const char* text, GCallback action, DesktopApp& app) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect(item, "activate", action, &app);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void on_open(GtkMenuItem*, gpointer app) {
  static_cast<DesktopApp*>(app)->show_main_window();
}

void on_run_due(GtkMenuItem*, gpointer app) {
  start_due_jobs_pass(static_cast<DesktopApp*>(app)->state());
}

void on_quit(GtkMenuItem*, gpointer app) {
  static_cast<DesktopApp*>(app)->quit();
}

}  // namespace

Tray::Tray(DesktopApp& app) {
  indicator_ =
      app_indicator_new(kTrayId, kApplicationId, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (app_icon_installed()) {
    app_indicator_set_icon_full(indicator_, kApplicationId, kProductName);
  } else if (const auto folder = icon_folder()) {
    app_indicator_set_icon_theme_path(indicator_, folder->c_str());
    app_indicator_set_icon_full(indicator_, kIconName, kProductName);
  } else {
    diagnostic_warning("kesto_backup::tray", "icône de la zone de notification non écrite");
  }
  app_indicator_set_title(indicator_, kProductName);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = menu_item(menu, "Ouvrir Kesto Backup", G_CALLBACK(on_open), app);
  menu_item(menu, "Lancer les sauvegardes dues", G_CALLBACK(on_run_due), app);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  menu_item(menu, "Quitter", G_CALLBACK(on_quit), app);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // StatusNotifierItem hosts open the menu on a click and report no plain left click to the
  // item; the secondary activation (middle click in most hosts) is the closest thing to one.
  app_indicator_set_secondary_activate_target(indicator_, open);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace kesto
