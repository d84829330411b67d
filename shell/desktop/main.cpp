// kesto-backup: the desktop application.
#include "shell/desktop/desktop_shell.h"

int main(int argc, char** argv) {
  kesto::run_desktop_application(argc, argv);
}
