/*
 * Finds, caches and pins the program's data folder. FindAppDirectory tries ORCHARDLINE_HOME, then
 * the executable's own folder when writable, then XDG_DATA_HOME, HOME's .local/share or /tmp plus
 * "orchardline/". AppDirectory gives a pin first, else the cached search result. One mutex guards
 * the shared strings.
 */
#include "platform/DataDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace ol {
namespace {

// An empty g_cached means not yet searched; an empty g_pinned means no pin.
std::mutex g_mutex;
std::string g_cached;
std::string g_pinned;

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string FindAppDirectory() {
  if (const char* home = std::getenv("ORCHARDLINE_HOME"); home && *home) {
    std::string dir = WithSlash(home);
    MakeDirs(dir);
    return dir;
  }
  char exe[4096];
  // readlink adds no terminator, so the path is built from the n bytes it returned.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = path.substr(0, slash + 1);
      // A writable program folder is used as is, with no "orchardline/" below it.
      if (access(dir.c_str(), W_OK) == 0) return dir;
    }
  }
  std::string base;
  // XDG_DATA_HOME counts only when it is an absolute path.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = WithSlash(xdg);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = WithSlash(home) + ".local/share/";
  } else {
    base = "/tmp/";
  }
  std::string dir = base + "orchardline/";
  MakeDirs(dir);
  return dir;
}

}  // namespace

std::string AppDirectory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The cache is left untouched, so removing the pin brings back the searched folder.
  if (!g_pinned.empty()) return g_pinned;
  if (g_cached.empty()) g_cached = FindAppDirectory();
  return g_cached;
}

std::string OperatorAppDirectory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_cached.empty()) g_cached = FindAppDirectory();
  return g_cached;
}

std::string PinAppDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string previous = g_pinned;
  g_pinned = dir.empty() ? std::string() : WithSlash(dir);
  return previous;
}

void ResetAppDirectoryCache() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_cached.clear();
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  // For "/a/b/" mkdir runs on "/a", "/a/b" and "/a/b/"; the empty prefix before the leading '/' is
  // skipped, and EEXIST is not a failure.
  while (pos <= path.size()) {
    const size_t next = path.find('/', pos);
    const size_t end = next == std::string::npos ? path.size() : next;
    cur = path.substr(0, end);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // EEXIST could come from a file, so the final check requires a folder.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PortsDirectory() { return AppDirectory() + "ports/"; }
std::string HistoryDirectory() { return AppDirectory() + "History/"; }

}  // namespace ol
