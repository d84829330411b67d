// Real mounts for the engine's tests: a small ext4 disk image on a loop device that a test can
// unplug and plug in again, bind mounts, and disks formatted for Windows (FAT, exFAT, NTFS) served
// by their FUSE drivers. Each undoes itself when it goes out of scope, even when the test fails.
// Creating one needs root and a loop device (and /dev/fuse with the driver for the Windows
// formats); a test that cannot have one skips, saying why.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

namespace kesto::testing {

// Runs a shell command quietly; true when it succeeded.
inline bool quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class LoopDisk {
 public:
  // An empty ext4 file system of 16 MiB in image, named label when one is given, mounted at
  // mount_point (created); nothing when the machine refuses.
  static std::optional<LoopDisk> make(const std::filesystem::path& image,
                                      const std::filesystem::path& mount_point,
                                      const std::string& label = {}) {
    if (!quietly("truncate -s 16M '" + image.string() + "'") ||
        !quietly("mkfs.ext4 -q -F " + (label.empty() ? "" : "-L '" + label + "' ") + "'" +
                 image.string() + "'")) {
      return std::nullopt;
    }
    return plug_in(image, mount_point);
  }

  // The disk that image holds (made before) mounted at mount_point (created), as a disk plugged
  // in again is mounted elsewhere; nothing when the machine refuses.
  static std::optional<LoopDisk> plug_in(const std::filesystem::path& image,
                                         const std::filesystem::path& mount_point) {
    std::filesystem::create_directories(mount_point);
    LoopDisk disk(image, mount_point);
    if (!disk.plug()) {
      return std::nullopt;
    }
    return disk;
  }

  LoopDisk(LoopDisk&& other) noexcept
      : image_(other.image_), mount_point_(other.mount_point_), plugged_(other.plugged_) {
    other.plugged_ = false;
  }
  LoopDisk& operator=(LoopDisk&&) = delete;
  ~LoopDisk() { unplug(); }

  bool plug() {
    if (!plugged_) {
      plugged_ = quietly("mount -o loop '" + image_.string() + "' '" + mount_point_.string() + "'");
    }
    return plugged_;
  }
  void unplug() {
    if (plugged_ && ::umount(mount_point_.c_str()) != 0) {
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    plugged_ = false;
  }

 private:
  LoopDisk(std::filesystem::path image, std::filesystem::path mount_point)
      : image_(std::move(image)), mount_point_(std::move(mount_point)) {}

  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool plugged_ = false;
};

// folder mounted again at alias (created), until the end of the scope.
class BindMount {
 public:
  BindMount(const std::filesystem::path& folder, const std::filesystem::path& alias)
      : alias_(alias) {
    std::filesystem::create_directories(alias);
    mounted_ = ::mount(folder.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    if (mounted_ && ::umount(alias_.c_str()) != 0) {
      ::umount2(alias_.c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path alias_;
  bool mounted_ = false;
};

// A FAT disk image served by the FUSE driver fusefat, whose process a test may pause (SIGSTOP)
// to make a file system that stops answering, as a hung network share does.
class FatDisk {
 public:
  static std::optional<FatDisk> make(const std::filesystem::path& image,
                                     const std::filesystem::path& mount_point) {
    std::filesystem::create_directories(mount_point);
    if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
        !quietly("truncate -s 16M '" + image.string() + "'") ||
        !quietly("mkfs.vfat '" + image.string() + "'")) {
      return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("fusefat", "fusefat", "-f", "-o", "rw+", image.c_str(), mount_point.c_str(),
               nullptr);
      ::_exit(127);
    }
    FatDisk disk(mount_point, child);
    for (int i = 0; i < 100; ++i) {
      struct statfs st {};
      constexpr long kFuseMagic = 0x65735546;
      if (::statfs(mount_point.c_str(), &st) == 0 && st.f_type == kFuseMagic) {
        disk.mounted_ = true;
        return disk;
      }
      if (::waitpid(child, nullptr, WNOHANG) == child) {
        disk.pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  FatDisk(FatDisk&& other) noexcept
      : mount_point_(other.mount_point_), pid_(other.pid_), mounted_(other.mounted_) {
    other.pid_ = -1;
    other.mounted_ = false;
  }
  FatDisk& operator=(FatDisk&&) = delete;
  ~FatDisk() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
    }
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) {
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The driver stops answering, and every call into the disk waits, until resume().
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  // The driver dies, as when the disk is pulled out: every call into it fails with ENOTCONN.
  void vanish() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  FatDisk(std::filesystem::path mount_point, pid_t pid)
      : mount_point_(std::move(mount_point)), pid_(pid) {}

  std::filesystem::path mount_point_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// The file systems of disks made for Windows: memory cards, USB sticks, external drives.
enum class ForeignFileSystem { fat, exfat, ntfs };

inline std::string_view foreign_name(ForeignFileSystem kind) {
  switch (kind) {
    case ForeignFileSystem::fat:
      return "FAT";
    case ForeignFileSystem::exfat:
      return "exFAT";
    case ForeignFileSystem::ntfs:
      return "NTFS";
  }
  return "?";
}

// A disk image of 64 MiB (sparse) formatted with one of those file systems and mounted at
// mount_point (created) through its FUSE driver, on a loop device where the driver serves a block
// device as a plugged-in disk (exFAT, NTFS). Unmounted, and its loop device detached, at the end of
// the scope.
class ForeignDisk {
 public:
  // The disk, or why this machine cannot have one.
  static tl::expected<ForeignDisk, std::string> make(ForeignFileSystem kind,
                                                     const std::filesystem::path& image,
                                                     const std::filesystem::path& mount_point) {
    if (auto formatted = format(kind, image); !formatted) {
      return tl::unexpected(formatted.error());
    }
    return plug_in(kind, image, mount_point);
  }

  // image formatted with kind, named label when one is given; or why it could not be.
  static tl::expected<void, std::string> format(ForeignFileSystem kind,
                                                const std::filesystem::path& image,
                                                const std::string& label = {}) {
    const Tools tools = tools_of(kind);
    if (::geteuid() != 0) {
      return tl::unexpected(std::string("mounting a disk image needs root"));
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      return tl::unexpected(std::string("no usable /dev/fuse"));
    }
    for (const auto& [program, package] : tools.programs) {
      if (!quietly("command -v " + program)) {
        return tl::unexpected(program + " is missing (scripts/setup installs " + package + ")");
      }
    }
    const std::filesystem::path log = image.string() + ".log";
    const std::string named = label.empty() ? "" : " " + tools.label + " '" + label + "'";
    const std::string renumber =
        tools.renumber.empty() ? "" : " && " + tools.renumber + " '" + image.string() + "'";
    if (!logged("(truncate -s 64M '" + image.string() + "' && " + tools.format + named + " '" +
                    image.string() + "'" + renumber + ")",
                log)) {
      return tl::unexpected(tools.format + " failed: " + text_of(log));
    }
    return {};
  }

  // The disk that image holds (formatted before) mounted at mount_point (created), through the
  // loop device node device when one is given (waiting a few seconds for it to be free, as a
  // driver may hold the one it served a moment ago), else through the first free one.
  static tl::expected<ForeignDisk, std::string> plug_in(ForeignFileSystem kind,
                                                        const std::filesystem::path& image,
                                                        const std::filesystem::path& mount_point,
                                                        const std::string& device = {}) {
    const Tools tools = tools_of(kind);
    std::filesystem::create_directories(mount_point);
    const std::filesystem::path log = image.string() + ".log";
    ForeignDisk disk(mount_point);
    std::string served = image.string();
    if (tools.needs_device) {
      if (device.empty()) {
        if (!logged("losetup -f --show '" + image.string() + "'", log)) {
          return tl::unexpected("no free loop device: " + text_of(log));
        }
        disk.device_ = text_of(log);
      } else {
        for (int i = 0; i < 100 && disk.device_.empty(); ++i) {
          if (logged("losetup '" + device + "' '" + image.string() + "'", log)) {
            disk.device_ = device;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        if (disk.device_.empty()) {
          return tl::unexpected(device + " stays taken: " + text_of(log));
        }
      }
      served = disk.device_;
    }
    disk.mount_ = tools.mount + " '" + served + "' '" + mount_point.string() + "'";
    if (auto plugged = disk.plug(log); !plugged) {
      return tl::unexpected(plugged.error());
    }
    return disk;
  }

  // The loop device serving the disk; empty when the driver reads the image itself.
  const std::string& device() const { return device_; }

  ForeignDisk(ForeignDisk&& other) noexcept
      : mount_point_(std::move(other.mount_point_)),
        device_(std::move(other.device_)),
        mount_(std::move(other.mount_)),
        mounted_(other.mounted_) {
    other.device_.clear();
    other.mounted_ = false;
  }

  // The driver dies as when the system kills it or the user pulls the disk out: every call into
  // the disk fails (ENOTCONN) until the mount goes. Waits until it is so.
  void kill_driver() {
    const pid_t driver = driver_pid();
    if (driver <= 0) {
      return;
    }
    ::kill(driver, SIGKILL);
    for (int i = 0; i < 200; ++i) {
      struct statfs st {};
      if (::statfs(mount_point_.c_str(), &st) != 0 && errno == ENOTCONN) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The disk plugged in again after kill_driver(): unmounted, then served by a new driver.
  tl::expected<void, std::string> plug_again() {
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) {
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    mounted_ = false;
    return plug(mount_point_.string() + ".log");
  }
  ForeignDisk& operator=(ForeignDisk&&) = delete;
  ~ForeignDisk() {
    // For a block device the driver has written everything out when umount returns; the loop
    // device then goes, or goes as soon as the driver closes it.
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) {
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    if (!device_.empty()) {
      quietly("losetup -d '" + device_ + "'");
    }
  }

 private:
  struct Tools {
    std::vector<std::pair<std::string, std::string>> programs;  // program, its Debian package
    std::string format;                                         // followed by the image
    std::string label;  // the option of format naming the file system, followed by the name
    std::string mount;  // followed by the image or device, then the mount point
    bool needs_device = false;
    // Followed by the image, gives it a serial number of its own where format draws it from the
    // clock's second, so that two disks formatted in one second differ as Windows' would.
    std::string renumber;
  };

  static Tools tools_of(ForeignFileSystem kind) {
    switch (kind) {
      case ForeignFileSystem::fat:
        // fusefat writes only when asked to, and reads the image itself.
        return {{{"mkfs.vfat", "dosfstools"}, {"fusefat", "fusefat"}},
                "mkfs.vfat -F 32",
                "-n",
                "fusefat -o rw+",
                false,
                {}};
      case ForeignFileSystem::exfat:
        return {{{"mkfs.exfat", "exfatprogs"}, {"mount.exfat-fuse", "exfat-fuse"}},
                "mkfs.exfat",
                "-L",
                "mount.exfat-fuse",
                true,
                {}};
      case ForeignFileSystem::ntfs:
        return {{{"mkfs.ntfs", "ntfs-3g"}, {"ntfs-3g", "ntfs-3g"}, {"ntfslabel", "ntfs-3g"}},
                "mkfs.ntfs -F -Q",
                "-L",
                "ntfs-3g",
                true,
                "ntfslabel --new-serial"};
    }
    return {};
  }

  // Runs a shell command with its output in log; true when it succeeded.
  static bool logged(const std::string& command, const std::filesystem::path& log) {
    return std::system((command + " >'" + log.string() + "' 2>&1 </dev/null").c_str()) == 0;
  }

  // What log holds, without its last line break.
  static std::string text_of(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }

  explicit ForeignDisk(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {}

  tl::expected<void, std::string> plug(const std::filesystem::path& log) {
    if (!logged(mount_, log)) {
      return tl::unexpected("mounting refused (" + mount_ + "): " + text_of(log));
    }
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    mounted_ = ::statfs(mount_point_.c_str(), &st) == 0 && st.f_type == kFuseMagic;
    if (!mounted_) {
      return tl::unexpected("no mount at " + mount_point_.string() + " after " + mount_);
    }
    return {};
  }

  // The driver serving this disk: the live process whose arguments end with the mount point.
  pid_t driver_pid() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream in(entry.path() / "cmdline");
      std::string argument;
      std::string last;
      while (std::getline(in, argument, '\0')) {
        last = argument;
      }
      std::ifstream stat(entry.path() / "stat");
      std::string pid, command, state;
      stat >> pid >> command >> state;
      if (last == mount_point_.string() && state != "Z") {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    return -1;
  }

  std::filesystem::path mount_point_;
  std::string device_;  // the loop device; empty when the driver reads the image itself
  std::string mount_;   // the command that mounts it
  bool mounted_ = false;
};

// A folder of this machine shared over SFTP by an sshd of its own on the loopback and mounted with
// sshfs at mount_point, as a network share mounted in the home folder is. Needs root (sshd's
// privilege separation), /dev/fuse, sshd and sshfs; everything it starts ends with the scope.
class SshShare {
 public:
  // The share, or why this machine cannot have one. `dir` keeps its keys, configuration and logs.
  static tl::expected<SshShare, std::string> make(const std::filesystem::path& dir,
                                                  const std::filesystem::path& exported,
                                                  const std::filesystem::path& mount_point) {
    if (::geteuid() != 0) {
      return tl::unexpected(std::string("sshd needs root"));
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      return tl::unexpected(std::string("no usable /dev/fuse"));
    }
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen"}) {
      if (::access(program, X_OK) != 0) {
        return tl::unexpected(std::string(program) +
                              " is missing (scripts/setup installs openssh-server and sshfs)");
      }
    }
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(exported);
    std::filesystem::create_directories(mount_point);
    std::filesystem::create_directories("/run/sshd");
    const std::string d = dir.string();
    if (!quietly("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key' && ssh-keygen -q -t " +
                 "ed25519 -N '' -f '" + d + "/client_key' && cp '" + d + "/client_key.pub' '" + d +
                 "/authorized_keys'")) {
      return tl::unexpected(std::string("ssh-keygen failed"));
    }
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    std::ofstream(dir / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host_key\n"
        << "AuthorizedKeysFile " << d << "/authorized_keys\nPermitRootLogin prohibit-password\n"
        << "PasswordAuthentication no\nStrictModes no\nUsePAM no\nPidFile " << d
        << "/sshd.pid\nSubsystem sftp internal-sftp\n";
    SshShare share(mount_point);
    share.sshd_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, dir / "sshd.log");
    const std::string options = "port=" + std::to_string(port) + ",IdentityFile=" + d +
                                "/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                                "BatchMode=yes";
    // sshd takes a moment to listen: sshfs is started again until it mounts.
    for (int attempt = 0; attempt < 40 && !share.mounted_; ++attempt) {
      share.sshfs_ = spawn({"/usr/bin/sshfs", "-f", "-o", options,
                            "root@127.0.0.1:" + exported.string(), mount_point.string()},
                           dir / "sshfs.log");
      for (int i = 0; i < 20 && !share.mounted_; ++i) {
        struct statfs st {};
        constexpr long kFuseMagic = 0x65735546;
        share.mounted_ = ::statfs(mount_point.c_str(), &st) == 0 && st.f_type == kFuseMagic;
        if (!share.mounted_ && ::waitpid(share.sshfs_, nullptr, WNOHANG) == share.sshfs_) {
          share.sshfs_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!share.mounted_) {
      return tl::unexpected(std::string("sshfs could not mount the share (see ") + d +
                            "/sshfs.log)");
    }
    return share;
  }

  SshShare(SshShare&& other) noexcept
      : mount_point_(std::move(other.mount_point_)),
        sshd_(other.sshd_),
        sshfs_(other.sshfs_),
        mounted_(other.mounted_) {
    other.sshd_ = -1;
    other.sshfs_ = -1;
    other.mounted_ = false;
  }
  SshShare& operator=(SshShare&&) = delete;
  ~SshShare() {
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) {
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    for (const pid_t pid : {sshfs_, sshd_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // The connection dies as when the network or the server goes: every call into the share fails
  // (ENOTCONN) until it is unmounted. Waits until it is so.
  void kill_driver() {
    if (sshfs_ > 0) {
      ::kill(sshfs_, SIGKILL);
      ::waitpid(sshfs_, nullptr, 0);
      sshfs_ = -1;
    }
  }

 private:
  explicit SshShare(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {}

  static pid_t spawn(const std::vector<std::string>& command, const std::filesystem::path& log) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv;
      for (const auto& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));  // NOLINT: execv's own signature
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return child;
  }

  std::filesystem::path mount_point_;
  pid_t sshd_ = -1;
  pid_t sshfs_ = -1;
  bool mounted_ = false;
};

}  // namespace kesto::testing
