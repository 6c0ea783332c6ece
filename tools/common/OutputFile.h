/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A file a program writes without ever losing what the path named before.

    check()   before anything runs: refuses a directory, a read-only file, a
              path whose folder cannot be written; touches nothing.
    open()    after the run and every check of the input: a regular file (or
              a path that names nothing yet) is written to a new file beside
              it; a device, a pipe or one of the process's own descriptors
              (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written in place.
    commit()  once the whole write, and the report it goes with, succeeded:
              the file beside takes the target's name (a symlink keeps
              pointing where it did, to the file renamed over).

  Without commit() the file beside is removed and the target is left as it
  was; a device, a pipe or a descriptor is never removed. Nothing but the
  file beside, which the run created, is ever removed.
**/
#pragma once

#include "CommandLineValues.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tools {

/* An output stream over a file descriptor that remembers its first error. */
class DescriptorBuffer : public std::streambuf {
public:
  DescriptorBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  DescriptorBuffer(const DescriptorBuffer &) = delete;
  DescriptorBuffer &operator=(const DescriptorBuffer &) = delete;

  void attach(int fd) { fd_ = fd; }
  int error() const { return error_; }

protected:
  int_type overflow(int_type c) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

private:
  bool drain() {
    const char *at = pbase();
    while (at < pptr() && error_ == 0) {
      const ssize_t n = ::write(fd_, at, static_cast<std::size_t>(pptr() - at));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        break;
      }
      at += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  char buffer_[1 << 16];
  int fd_ = -1;
  int error_ = 0;
};

class OutputFile {
public:
  /* `what` names the file in messages: "the trace", "the JUnit report". */
  OutputFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { abandon(); }

  const std::string &path() const { return path_; }

  /* After check(): two files of one run that would replace the same file
     (the second rename would throw the first away). Written in place, as
     /dev/stdout is, two writers share the target. */
  bool replacesTheSameFileAs(const OutputFile &other) const {
    if (inPlace_ || other.inPlace_) {
      return false;
    }
    struct stat a {};
    struct stat b {};
    if (::stat(resolved_.c_str(), &a) == 0 && ::stat(other.resolved_.c_str(), &b) == 0) {
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    char *one = ::realpath(folderOf(resolved_).c_str(), nullptr);
    char *two = ::realpath(folderOf(other.resolved_).c_str(), nullptr);
    const bool same = one != nullptr && two != nullptr && std::string(one) == std::string(two) &&
                      nameOf(resolved_) == nameOf(other.resolved_);
    std::free(one);
    std::free(two);
    return same;
  }

  /* Throws UsageError when the path cannot take the file; changes nothing. */
  void check() {
    resolve();
    struct stat target {};
    if (::stat(resolved_.c_str(), &target) == 0) {
      if (S_ISDIR(target.st_mode)) {
        refuse("it is a directory");
      }
      if (S_ISREG(target.st_mode) && !inPlace_) {
        /* Write permission for its owner or anyone: a file nobody may write
           is kept, even from a user the permissions do not bind. */
        if ((target.st_mode & 0222) == 0 || ::access(resolved_.c_str(), W_OK) != 0) {
          refuse("the file is read-only");
        }
        mode_ = target.st_mode & 07777;
        owner_ = target.st_uid;
        group_ = target.st_gid;
        exists_ = true;
      } else {
        inPlace_ = true;
        if (::access(resolved_.c_str(), W_OK) != 0) {
          refuse(std::strerror(errno));
        }
      }
    } else if (errno != ENOENT || inPlace_) {
      refuse(std::strerror(errno));
    }
    if (!inPlace_) {
      const std::string folder = folderOf(resolved_);
      struct stat dir {};
      if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        refuse("no folder " + folder);
      }
      if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        refuse("its folder " + folder + " cannot be written (" + std::strerror(errno) + ")");
      }
    }
    checked_ = true;
  }

  /* Starts the write; check() must have passed. Throws UsageError. */
  std::ostream &open() {
    if (!checked_) {
      check();
    }
    int fd = -1;
    if (descriptor_) {
      fd = ::dup(*descriptor_);
    } else if (inPlace_) {
      fd = ::open(resolved_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else {
      beside_ = folderOf(resolved_) + "/." + nameOf(resolved_) + ".XXXXXX";
      std::vector<char> name(beside_.begin(), beside_.end());
      name.push_back('\0');
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) {
        beside_.assign(name.data());
        created_ = true;
        const mode_t mode = exists_ ? mode_ : (0666 & ~currentUmask());
        /* The file keeps its owner where the user may give it (root may);
           elsewhere it was the user's own. */
        if (exists_ && ::fchown(fd, owner_, group_) != 0) {
          errno = 0;
        }
        if (::fchmod(fd, mode) != 0) {
          const int error = errno;
          ::close(fd);
          abandon();
          refuse(std::strerror(error));
        }
      }
    }
    if (fd < 0) {
      refuse(std::strerror(errno));
    }
    fd_ = fd;
    buffer_.attach(fd_);
    stream_.rdbuf(&buffer_);
    return stream_;
  }

  std::ostream &stream() { return stream_; }

  /* Ends the write: everything reached the file. Throws UsageError when any
     of it failed, leaving the target as it was. */
  void finish() {
    if (fd_ < 0) {
      return;
    }
    stream_.flush();
    int error = buffer_.error();
    if (error == 0 && !stream_) {
      error = EIO;
    }
    if (error == 0 && created_ && ::fsync(fd_) != 0) {
      error = errno;
    }
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) {
      error = errno;
    }
    fd_ = -1;
    if (error != 0) {
      fail(error);
    }
  }

  /* After finish(), once what the file goes with succeeded: the file beside
     takes the target's name. Throws UsageError, leaving the target as it
     was. */
  void commit() {
    finish();
    if (created_ && ::rename(beside_.c_str(), resolved_.c_str()) != 0) {
      fail(errno);
    }
    created_ = false;
  }

  /* Leaves the target as it was: removes the file beside, if any. */
  void abandon() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (created_) {
      ::unlink(beside_.c_str());
      created_ = false;
    }
  }

private:
  [[noreturn]] void fail(int error) {
    abandon();
    throw UsageError("writing " + what_ + " to " + path_ + " failed: " + std::strerror(error));
  }

  [[noreturn]] void refuse(const std::string &why) const {
    throw UsageError("cannot write " + what_ + " to " + path_ + ": " + why);
  }

  static std::string folderOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  static std::string nameOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  static mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  /* One of the process's own descriptors, as /dev/stdout and /dev/fd/N name
     them: written through the descriptor, so that a shell's redirection
     keeps its offset and its file. */
  static std::optional<int> descriptorOf(const std::string &path) {
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      if (path.starts_with(prefix)) {
        const std::string digits = path.substr(std::strlen(prefix));
        if (!digits.empty() && digits.size() < 6 &&
            digits.find_first_not_of("0123456789") == std::string::npos) {
          return std::stoi(digits);
        }
      }
    }
    if (path == "/dev/stdout") {
      return 1;
    }
    if (path == "/dev/stderr") {
      return 2;
    }
    return std::nullopt;
  }

  /* Follows the symlinks the path goes through, so that the file beside is
     made next to the file itself; a path through /proc or to a descriptor
     is written in place. */
  void resolve() {
    resolved_ = path_;
    inPlace_ = false;
    descriptor_.reset();
    if (path_.empty() || path_.back() == '/') {
      refuse("give a file name");
    }
    for (int links = 0; links < 40; ++links) {
      if ((descriptor_ = descriptorOf(resolved_))) {
        inPlace_ = true;
        struct stat fdStat {};
        if (::fstat(*descriptor_, &fdStat) != 0) {
          refuse(std::strerror(errno));
        }
        if (S_ISDIR(fdStat.st_mode)) {
          refuse("it is a directory");
        }
        return;
      }
      /* The kernel resolves the links of /proc itself (a descriptor's
         link names a pipe or a deleted file as no path does). */
      if (resolved_.starts_with("/proc/")) {
        inPlace_ = true;
        return;
      }
      struct stat link {};
      if (::lstat(resolved_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return;
      }
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(resolved_.c_str(), target.data(), PATH_MAX);
      if (n < 0) {
        refuse(std::strerror(errno));
      }
      const std::string next(target.data(), static_cast<std::size_t>(n));
      resolved_ = next.starts_with("/") ? next : folderOf(resolved_) + "/" + next;
    }
    refuse("too many levels of symbolic links");
  }

  std::string path_;
  std::string what_;
  std::string resolved_;
  std::string beside_;
  std::optional<int> descriptor_;
  bool inPlace_ = false;
  bool exists_ = false;
  bool checked_ = false;
  bool created_ = false;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  int fd_ = -1;
  DescriptorBuffer buffer_;
  std::ostream stream_{nullptr};
};

} // namespace tools
