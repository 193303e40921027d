#include "platform/power_loss_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "common/ascii.h"

namespace platform {

namespace {

using Kind = DiskEntry::Kind;
constexpr uint32_t NONE = UINT32_MAX;

struct RealId {
  uint64_t dev = 0, ino = 0;
  auto operator<=>(const RealId&) const = default;
};

RealId idOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// The tree under the root as the disk holds it now.
struct Scan {
  RealId root;
  std::map<RealId, std::map<std::string, RealId>> dirs;
  std::map<RealId, Kind> kinds;
  std::map<RealId, std::string> paths;  // one path of each, for reading it
};

bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::FILE;
  if (S_ISDIR(mode)) return Kind::DIRECTORY;
  return Kind::LINK;
}

// Names come from the listing alone (its inode numbers and types), one call
// per directory rather than one per name, unless `stat` asks for each;
// `agree`, where given, is cleared when the two differ.
bool scanDirectory(const std::string& path, RealId id, Scan& scan, bool stat, bool* agree, std::string* error) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(error, path + ": " + std::strerror(errno));
  auto& names = scan.dirs[id];
  std::vector<std::pair<std::string, RealId>> subdirectories;
  bool ok = true;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    RealId child{id.dev, static_cast<uint64_t>(e->d_ino)};
    Kind kind = Kind::FILE;
    const bool known = e->d_type == DT_REG || e->d_type == DT_DIR || e->d_type == DT_LNK;
    if (known) kind = e->d_type == DT_REG ? Kind::FILE : e->d_type == DT_DIR ? Kind::DIRECTORY : Kind::LINK;
    if (stat || !known || agree != nullptr) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = fail(error, path + "/" + name + ": " + std::strerror(errno));
        break;
      }
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        ok = fail(error, path + "/" + name + ": neither file, directory nor link");
        break;
      }
      if (agree != nullptr && (idOf(st) != child || (known && kindOf(st.st_mode) != kind))) *agree = false;
      child = idOf(st);
      kind = kindOf(st.st_mode);
    }
    names[name] = child;
    scan.kinds[child] = kind;
    scan.paths.emplace(child, path + "/" + name);
    if (kind == Kind::DIRECTORY) subdirectories.emplace_back(path + "/" + name, child);
  }
  ::closedir(dir);
  for (const auto& [p, child] : subdirectories)
    if (ok && !scanDirectory(p, child, scan, stat, agree, error)) ok = false;
  return ok;
}

bool scanTree(const std::string& root, Scan& scan, bool stat, bool* agree, std::string* error) {
  scan = Scan();
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return fail(error, root + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(error, root + ": not a directory");
  scan.root = idOf(st);
  scan.kinds[scan.root] = Kind::DIRECTORY;
  scan.paths[scan.root] = root;
  return scanDirectory(root, scan.root, scan, stat, agree, error);
}

bool readContent(const std::string& path, Kind kind, std::string& out, std::string* error) {
  out.clear();
  if (kind == Kind::DIRECTORY) return true;
  if (kind == Kind::LINK) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return fail(error, path + ": " + std::strerror(errno));
    out.assign(target, static_cast<size_t>(n));
    return true;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(error, path + ": " + std::strerror(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(error, path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string normalise(const char* path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void writeInto(std::string& content, uint64_t offset, const std::string& bytes) {
  const size_t end = static_cast<size_t>(offset) + bytes.size();
  if (content.size() < end) content.resize(end, '\0');
  std::memcpy(content.data() + offset, bytes.data(), bytes.size());
}

}  // namespace

// ---- the model ---------------------------------------------------------------

struct PowerLossPlatform::Model {
  struct ContentChange {
    uint64_t seq;
    bool resize;      // else a write
    uint64_t offset;  // a write's place; a resize's new size
    std::string bytes;
  };
  struct Inode {
    Kind kind;
    std::string durable;  // content or link target
    std::string current;
    std::vector<ContentChange> pending;  // not yet made durable by a sync
  };
  using Names = std::map<std::string, uint32_t>;  // name -> inode
  struct Binding {
    uint32_t dir;
    std::string name;
    uint32_t inode;  // NONE: the name is gone
  };
  // The name changes of one call that a power loss keeps or loses whole.
  struct NameChange {
    uint64_t seq;
    std::vector<Binding> parts;
    std::set<uint32_t> owed;  // directories whose sync it still waits for
  };
  struct HandleInfo {
    uint32_t inode;
    RealId real;
    std::optional<uint64_t> hint;  // where a sync started ahead stands
  };
  // One unit of what a state keeps or loses.
  struct Unit {
    bool name;
    size_t index;     // a name change, or an inode
    size_t change;    // the inode's pending change
    uint64_t from = 0, to = 0;  // a piece of a write
  };

  std::string root;
  std::vector<Inode> inodes;
  uint32_t rootDir = NONE;
  std::map<uint32_t, Names> initial;  // every directory's names when watched (none for later ones)
  std::map<uint32_t, Names> current;
  std::vector<NameChange> changes;
  std::map<RealId, uint32_t> live;  // inodes on disk now
  std::map<RealId, int> openCount;
  Scan lastScan;
  std::map<Handle, HandleInfo> handles;
  std::map<std::string, uint64_t> directoryHints;  // by the path as the caller gave it
  uint64_t seq = 0;
  std::string lostTrack;  // why the model no longer follows the disk
  bool statEach = false;  // where a listing's inode numbers are not the files'

  bool scanNames(Scan& out, std::string* error) const { return scanTree(root, out, statEach, nullptr, error); }

  uint32_t newInode(Kind kind, std::string content) {
    inodes.push_back(Inode{kind, content, content, {}});
    const uint32_t i = static_cast<uint32_t>(inodes.size() - 1);
    if (kind == Kind::DIRECTORY) {
      initial[i];
      current[i];
    }
    return i;
  }

  bool watch(const std::string& path, std::string* error) {
    root = normalise(path.c_str());
    Scan scan;
    bool agree = true;
    if (!scanTree(root, scan, true, &agree, error)) return false;
    statEach = !agree;
    for (const auto& [real, kind] : scan.kinds) {
      std::string content;
      if (!readContent(scan.paths.at(real), kind, content, error)) return false;
      live[real] = newInode(kind, std::move(content));
    }
    rootDir = live.at(scan.root);
    for (const auto& [dir, names] : scan.dirs)
      for (const auto& [name, real] : names) initial[live.at(dir)][name] = live.at(real);
    current = initial;
    lastScan = std::move(scan);
    return true;
  }

  // After a call that may have changed names: the changes, read off the disk.
  void namesChanged(bool rename, std::optional<Handle> created) {
    if (!lostTrack.empty()) return;
    Scan scan;
    std::string error;
    if (!scanNames(scan, &error)) {
      lostTrack = error;
      return;
    }
    // A temporary is always a new file, even where the old one's number
    // came back at once.
    if (created) {
      struct stat st;
      if (::fstat(*created, &st) == 0) live.erase(idOf(st));
    }
    auto modelOf = [&](RealId real) {
      auto it = live.find(real);
      if (it != live.end()) return it->second;
      std::string content;
      if (!readContent(scan.paths.at(real), scan.kinds.at(real), content, &error)) lostTrack = error;
      const uint32_t i = newInode(scan.kinds.at(real), std::move(content));
      live[real] = i;
      return i;
    };
    std::map<uint32_t, Names> now;
    for (const auto& [dir, names] : scan.dirs) {
      Names& n = now[modelOf(dir)];
      for (const auto& [name, real] : names) n[name] = modelOf(real);
    }
    std::vector<Binding> parts;
    for (const auto& [dir, names] : now) {
      const Names& before = current[dir];
      for (const auto& [name, inode] : names) {
        auto it = before.find(name);
        if (it == before.end() || it->second != inode) {
          // The old file's name goes first, as the system does it.
          if (it != before.end() && !rename) parts.push_back({dir, name, NONE});
          parts.push_back({dir, name, inode});
        }
      }
      for (const auto& [name, inode] : before)
        if (!names.count(name)) parts.push_back({dir, name, NONE});
    }
    if (rename) {
      if (!parts.empty()) record(parts);
    } else {
      for (const Binding& b : parts) record({b});
    }
    lastScan = std::move(scan);
    forgetGone();
  }

  void record(const std::vector<Binding>& parts) {
    NameChange c{seq++, parts, {}};
    for (const Binding& b : parts) {
      c.owed.insert(b.dir);
      if (b.inode == NONE)
        current[b.dir].erase(b.name);
      else
        current[b.dir][b.name] = b.inode;
    }
    changes.push_back(std::move(c));
  }

  // A number the system may give to a new file once nothing holds the old one.
  void forgetGone() {
    for (auto it = live.begin(); it != live.end();) {
      if (!lastScan.kinds.count(it->first) && openCount[it->first] == 0)
        it = live.erase(it);
      else
        ++it;
    }
  }

  void opened(Handle h, bool truncated) {
    struct stat st;
    if (::fstat(h, &st) != 0) return;
    const RealId real = idOf(st);
    auto it = live.find(real);
    const uint32_t inode = it == live.end() ? NONE : it->second;
    handles[h] = {inode, real, std::nullopt};
    ++openCount[real];
    if (truncated && inode != NONE && !inodes[inode].current.empty()) changeContent(inode, true, 0, std::string());
  }

  void closed(Handle h) {
    auto it = handles.find(h);
    if (it == handles.end()) return;
    const RealId real = it->second.real;
    handles.erase(it);
    if (--openCount[real] == 0) forgetGone();
  }

  uint32_t inodeOf(Handle h) const {
    auto it = handles.find(h);
    return it == handles.end() ? NONE : it->second.inode;
  }

  void changeContent(uint32_t inode, bool resize, uint64_t offset, std::string bytes) {
    Inode& i = inodes[inode];
    if (resize)
      i.current.resize(static_cast<size_t>(offset), '\0');
    else
      writeInto(i.current, offset, bytes);
    i.pending.push_back({seq++, resize, offset, std::move(bytes)});
  }

  static void apply(std::string& content, const ContentChange& c) {
    if (c.resize)
      content.resize(static_cast<size_t>(c.offset), '\0');
    else
      writeInto(content, c.offset, c.bytes);
  }

  void syncContent(uint32_t inode, uint64_t upTo) {
    Inode& i = inodes[inode];
    size_t n = 0;
    while (n < i.pending.size() && i.pending[n].seq < upTo) apply(i.durable, i.pending[n++]);
    i.pending.erase(i.pending.begin(), i.pending.begin() + static_cast<std::ptrdiff_t>(n));
  }

  void syncNames(uint32_t dir, uint64_t upTo) {
    for (NameChange& c : changes)
      if (c.seq < upTo) c.owed.erase(dir);
  }

  // The directory a path names under the root, by the current names: the
  // exact name, else its one case variant. NONE outside the root.
  uint32_t directoryAt(const char* path) const {
    const std::string p = normalise(path);
    if (p.compare(0, root.size(), root) != 0 || (p.size() > root.size() && p[root.size()] != '/' && root != "/"))
      return NONE;
    std::vector<uint32_t> stack{rootDir};
    size_t i = root.size();
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      const std::string part = p.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (stack.size() == 1) return NONE;
        stack.pop_back();
        continue;
      }
      const Names& names = current.at(stack.back());
      auto it = names.find(part);
      uint32_t found = it == names.end() ? NONE : it->second;
      if (found == NONE) {
        int matches = 0;
        for (const auto& [name, inode] : names)
          if (ascii::equalIgnoringCase(name.c_str(), part.c_str()) && ++matches == 1) found = inode;
        if (matches != 1) return NONE;
      }
      if (inodes[found].kind != Kind::DIRECTORY) return NONE;
      stack.push_back(found);
    }
    return stack.back();
  }

  std::vector<Unit> units() const {
    std::vector<Unit> out;
    for (size_t c = 0; c < changes.size(); ++c)
      if (!changes[c].owed.empty()) out.push_back({true, c, 0});
    for (size_t i = 0; i < inodes.size(); ++i) {
      for (size_t c = 0; c < inodes[i].pending.size(); ++c) {
        const ContentChange& ch = inodes[i].pending[c];
        if (ch.resize || ch.bytes.empty()) {
          out.push_back({false, i, c});
          continue;
        }
        const uint64_t end = ch.offset + ch.bytes.size();
        for (uint64_t from = ch.offset; from < end;) {
          const uint64_t to = std::min(end, (from / SECTOR + 1) * SECTOR);
          out.push_back({false, i, c, from, to});
          from = to;
        }
      }
    }
    return out;
  }

  // The image that keeps exactly the units for which `keep` says so.
  template <class Keep>
  DiskImage image(Keep keep) const {
    const std::vector<Unit> all = units();
    std::vector<bool> kept(all.size());
    for (size_t u = 0; u < all.size(); ++u) kept[u] = keep(u, all[u]);

    std::map<uint32_t, Names> names = initial;
    std::vector<std::string> content(inodes.size());
    for (size_t i = 0; i < inodes.size(); ++i) content[i] = inodes[i].durable;
    size_t u = 0;
    for (const NameChange& c : changes) {
      bool apply = c.owed.empty();
      if (!apply) apply = kept[u++];
      if (!apply) continue;
      for (const Binding& b : c.parts) {
        if (b.inode == NONE)
          names[b.dir].erase(b.name);
        else
          names[b.dir][b.name] = b.inode;
      }
    }
    for (; u < all.size(); ++u) {
      if (!kept[u]) continue;
      const Unit& unit = all[u];
      const ContentChange& c = inodes[unit.index].pending[unit.change];
      if (c.resize || c.bytes.empty()) {
        this->apply(content[unit.index], c);
      } else {
        writeInto(content[unit.index], unit.from,
                  c.bytes.substr(static_cast<size_t>(unit.from - c.offset), static_cast<size_t>(unit.to - unit.from)));
      }
    }
    DiskImage out;
    std::set<uint32_t> visited;
    render(names, content, rootDir, "", out, visited);
    return out;
  }

  void render(const std::map<uint32_t, Names>& names, const std::vector<std::string>& content, uint32_t dir,
              const std::string& prefix, DiskImage& out, std::set<uint32_t>& visited) const {
    if (!visited.insert(dir).second) return;
    auto it = names.find(dir);
    if (it == names.end()) return;
    for (const auto& [name, inode] : it->second) {
      const std::string path = prefix + name;
      const Kind kind = inodes[inode].kind;
      out[path] = DiskEntry{kind, kind == Kind::DIRECTORY ? std::string() : content[inode]};
      if (kind == Kind::DIRECTORY) render(names, content, inode, path + "/", out, visited);
    }
  }

  uint64_t seqOf(const Unit& unit) const {
    return unit.name ? changes[unit.index].seq : inodes[unit.index].pending[unit.change].seq;
  }

  // Whether the change made k-th is still one a power loss may lose.
  bool unsynced(uint64_t k) const {
    for (const NameChange& c : changes)
      if (c.seq == k - 1) return !c.owed.empty();
    for (const Inode& i : inodes)
      for (const ContentChange& c : i.pending)
        if (c.seq == k - 1) return true;
    return false;
  }

  // Whether a sync of the inode's content, or of the directory's names, up
  // to `upTo` makes the k-th change durable.
  bool makesDurable(bool names, uint32_t what, uint64_t upTo, uint64_t k) const {
    if (k == 0 || k - 1 >= upTo || what == NONE) return false;
    if (names) {
      for (const NameChange& c : changes)
        if (c.seq == k - 1) return c.owed.size() == 1 && c.owed.count(what) == 1;
      return false;
    }
    for (const ContentChange& c : inodes[what].pending)
      if (c.seq == k - 1) return true;
    return false;
  }

  DiskImage state(PowerLoss kind, uint64_t seed) const {
    std::mt19937_64 coins(seed * 2 + 1);
    // A write is lost, kept or torn as a whole first; the same coin for
    // each of its sectors.
    std::map<std::pair<size_t, size_t>, uint64_t> writeFate;
    return image([&](size_t, const Unit& unit) {
      switch (kind) {
        case PowerLoss::LOST: return false;
        case PowerLoss::NAMES_KEPT: return unit.name;
        case PowerLoss::DATA_KEPT: return !unit.name;
        case PowerLoss::ALL_KEPT: return true;
        case PowerLoss::MIXED: break;
      }
      if (unit.name) return (coins() & 1) != 0;
      auto [it, fresh] = writeFate.try_emplace({unit.index, unit.change}, 0);
      if (fresh) it->second = coins() % 3;
      if (it->second == 2) return (coins() & 1) != 0;
      return it->second == 1;
    });
  }

  bool matchesDisk(std::string* error) const {
    if (!lostTrack.empty()) return fail(error, lostTrack);
    Scan scan;
    if (!scanTree(root, scan, true, nullptr, error)) return false;
    std::map<uint32_t, Names> now;
    for (const auto& [dir, names] : scan.dirs) {
      auto d = live.find(dir);
      if (d == live.end()) return fail(error, scan.paths.at(dir) + ": a directory the model does not know");
      Names& n = now[d->second];
      for (const auto& [name, real] : names) {
        auto it = live.find(real);
        if (it == live.end()) return fail(error, scan.paths.at(dir) + "/" + name + ": a name the model does not know");
        n[name] = it->second;
        std::string bytes;
        if (!readContent(scan.paths.at(real), scan.kinds.at(real), bytes, error)) return false;
        if (bytes != inodes[it->second].current)
          return fail(error, scan.paths.at(real) + ": holds other bytes than the model expects");
      }
    }
    for (const auto& [dir, names] : now)
      if (current.at(dir) != names) return fail(error, scan.paths.at(lastScan.root) + ": other names than the model expects");
    return true;
  }
};

// ---- the platform --------------------------------------------------------------

PowerLossPlatform::PowerLossPlatform(Platform& target) : PlatformWrapper(target) {}

// Nothing to lay out where nothing was watched.
PowerLossPlatform::~PowerLossPlatform() {
  if (!planned_ || !atEnd_ || !model_) return;
  if (omitted_ == 0) {
    layOutPlanned();
  } else if (model_->unsynced(omitted_)) {
    powerFails();
  }
}

bool PowerLossPlatform::watch(const std::string& root, std::string* error) {
  auto m = std::make_unique<Model>();
  if (!m->watch(root, error)) return false;
  model_ = std::move(m);
  return true;
}

void PowerLossPlatform::powerLossAfter(uint64_t n, PowerLoss state, uint64_t seed) {
  planned_ = true;
  atEnd_ = false;
  omitted_ = 0;
  point_ = n;
  state_ = state;
  seed_ = seed;
}

void PowerLossPlatform::powerLossAtEnd(PowerLoss state, uint64_t seed) {
  planned_ = true;
  atEnd_ = true;
  omitted_ = 0;
  state_ = state;
  seed_ = seed;
}

void PowerLossPlatform::powerLossOmitting(uint64_t k) {
  planned_ = true;
  atEnd_ = true;
  omitted_ = k;
}

DiskImage PowerLossPlatform::omitting(uint64_t k) const {
  if (!model_) return DiskImage();
  return model_->image([&](size_t, const Model::Unit& unit) { return model_->seqOf(unit) != k - 1; });
}

size_t PowerLossPlatform::unsyncedChanges() const { return model_ ? model_->units().size() : 0; }

DiskImage PowerLossPlatform::afterPowerLoss(PowerLoss state, uint64_t seed) const {
  return model_ ? model_->state(state, seed) : DiskImage();
}

std::vector<DiskImage> PowerLossPlatform::everyStateAfterPowerLoss(size_t maxChanges) const {
  if (!model_) return {};
  const size_t n = model_->units().size();
  if (n > maxChanges || n >= 63) return {};
  std::set<DiskImage> seen;
  for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask)
    seen.insert(model_->image([mask](size_t u, const Model::Unit&) { return ((mask >> u) & 1) != 0; }));
  return std::vector<DiskImage>(seen.begin(), seen.end());
}

bool PowerLossPlatform::matchesDisk(std::string* error) const {
  if (!model_) return fail(error, "nothing watched");
  return model_->matchesDisk(error);
}

bool PowerLossPlatform::layOut(const DiskImage& image, std::string* error) const {
  if (!model_) return fail(error, "nothing watched");
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(model_->root);
  for (const auto& e : fs::directory_iterator(root, ec)) {
    fs::remove_all(e.path(), ec);
    if (ec) return fail(error, e.path().string() + ": " + ec.message());
  }
  if (ec) return fail(error, model_->root + ": " + ec.message());
  // A directory's path sorts before everything in it.
  for (const auto& [path, entry] : image) {
    const std::string full = model_->root + "/" + path;
    switch (entry.kind) {
      case Kind::DIRECTORY:
        if (::mkdir(full.c_str(), 0777) != 0) return fail(error, full + ": " + std::strerror(errno));
        break;
      case Kind::LINK:
        if (::symlink(entry.bytes.c_str(), full.c_str()) != 0) return fail(error, full + ": " + std::strerror(errno));
        break;
      case Kind::FILE: {
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return fail(error, full + ": " + std::strerror(errno));
        size_t done = 0;
        while (done < entry.bytes.size()) {
          const ssize_t n = ::write(fd, entry.bytes.data() + done, entry.bytes.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            const int err = errno;
            ::close(fd);
            return fail(error, full + ": " + std::strerror(err));
          }
          done += static_cast<size_t>(n);
        }
        if (::close(fd) != 0) return fail(error, full + ": " + std::strerror(errno));
        break;
      }
    }
  }
  return true;
}

void PowerLossPlatform::layOutPlanned() {
  std::string error;
  if (!matchesDisk(&error) || !layOut(omitted_ != 0 ? omitting(omitted_) : afterPowerLoss(state_, seed_), &error)) {
    std::fprintf(stderr, "power loss: %s\n", error.c_str());
    std::fflush(stderr);
    ::_exit(LOST_TRACK_STATUS);
  }
}

void PowerLossPlatform::powerFails() {
  layOutPlanned();
  ::_exit(POWER_LOSS_STATUS);
}

void PowerLossPlatform::beforeSync(bool names, uint32_t what, uint64_t upTo) {
  if (omitted_ != 0 && model_->makesDurable(names, what, upTo, omitted_)) powerFails();
}

void PowerLossPlatform::step() {
  if (planned_ && !atEnd_ && operations_ >= point_) powerFails();
  ++operations_;
}

Handle PowerLossPlatform::open(const char* path, int access, int share, int flags) {
  step();
  const Handle h = target().open(path, access, share, flags);
  if (!model_) return h;
  const int saved = errno;
  if (flags & (OPEN_CREATE | OPEN_TEMPORARY)) {
    std::optional<Handle> created;
    if (h != BAD_HANDLE && (flags & OPEN_TEMPORARY)) created = h;
    model_->namesChanged(false, created);
  }
  if (h != BAD_HANDLE) model_->opened(h, (flags & OPEN_TRUNCATE) && access != ACCESS_READ);
  errno = saved;
  return h;
}

long PowerLossPlatform::read(Handle h, void* buf, size_t n) {
  step();
  return target().read(h, buf, n);
}

long PowerLossPlatform::readAt(Handle h, void* buf, size_t n, int64_t offset) {
  step();
  return target().readAt(h, buf, n, offset);
}

long PowerLossPlatform::write(Handle h, const void* buf, size_t n) {
  step();
  const uint32_t inode = model_ ? model_->inodeOf(h) : NONE;
  if (inode == NONE) return target().write(h, buf, n);
  const int64_t at = target().seek(h, 0, SEEK_CUR);
  const long r = target().write(h, buf, n);
  if (r > 0 && at >= 0) {
    const int saved = errno;
    model_->changeContent(inode, false, static_cast<uint64_t>(at),
                          std::string(static_cast<const char*>(buf), static_cast<size_t>(r)));
    errno = saved;
  }
  return r;
}

long PowerLossPlatform::writeAt(Handle h, const void* buf, size_t n, int64_t offset) {
  step();
  const long r = target().writeAt(h, buf, n, offset);
  const uint32_t inode = model_ ? model_->inodeOf(h) : NONE;
  if (r > 0 && inode != NONE)
    model_->changeContent(inode, false, static_cast<uint64_t>(offset),
                          std::string(static_cast<const char*>(buf), static_cast<size_t>(r)));
  return r;
}

int64_t PowerLossPlatform::seek(Handle h, int64_t offset, int whence) {
  step();
  return target().seek(h, offset, whence);
}

int64_t PowerLossPlatform::fileSize(Handle h) {
  step();
  return target().fileSize(h);
}

int PowerLossPlatform::sync(Handle h) {
  step();
  if (!model_) return target().sync(h);
  auto it = model_->handles.find(h);
  if (it == model_->handles.end()) return skipping() ? 0 : target().sync(h);
  const uint32_t inode = it->second.inode;
  const uint64_t upTo = it->second.hint.value_or(model_->seq);
  it->second.hint.reset();
  beforeSync(false, inode, upTo);
  const int r = skipping() ? 0 : target().sync(h);
  if (r == 0 && inode != NONE) model_->syncContent(inode, upTo);
  return r;
}

void PowerLossPlatform::syncAhead(Handle h) {
  step();
  if (!skipping()) target().syncAhead(h);
  if (!model_) return;
  auto it = model_->handles.find(h);
  if (it != model_->handles.end() && !it->second.hint) it->second.hint = model_->seq;
}

int PowerLossPlatform::resize(Handle h, int64_t size) {
  step();
  const int r = target().resize(h, size);
  const uint32_t inode = model_ ? model_->inodeOf(h) : NONE;
  if (r == 0 && inode != NONE) model_->changeContent(inode, true, static_cast<uint64_t>(size), std::string());
  return r;
}

int PowerLossPlatform::close(Handle h) {
  step();
  const int r = target().close(h);
  if (model_) {
    const int saved = errno;
    model_->closed(h);
    errno = saved;
  }
  return r;
}

bool PowerLossPlatform::exists(const char* path) {
  step();
  return target().exists(path);
}

bool PowerLossPlatform::isDirectory(const char* path) {
  step();
  return target().isDirectory(path);
}

int PowerLossPlatform::makeDir(const char* path) {
  step();
  const int r = target().makeDir(path);
  if (model_) {
    const int saved = errno;
    model_->namesChanged(false, std::nullopt);
    errno = saved;
  }
  return r;
}

int PowerLossPlatform::renameNoReplace(const char* from, const char* to) {
  step();
  const int r = target().renameNoReplace(from, to);
  if (model_) {
    const int saved = errno;
    model_->namesChanged(true, std::nullopt);
    errno = saved;
  }
  return r;
}

int PowerLossPlatform::renameReplace(const char* from, const char* to) {
  step();
  const int r = target().renameReplace(from, to);
  if (model_) {
    const int saved = errno;
    model_->namesChanged(true, std::nullopt);
    errno = saved;
  }
  return r;
}

int PowerLossPlatform::remove(const char* path) {
  step();
  const int r = target().remove(path);
  if (model_) {
    const int saved = errno;
    model_->namesChanged(false, std::nullopt);
    errno = saved;
  }
  return r;
}

int PowerLossPlatform::syncDirectory(const char* path) {
  step();
  const uint32_t dir = model_ ? model_->directoryAt(path) : NONE;
  if (dir != NONE) beforeSync(true, dir, model_->seq);
  const int r = skipping() ? 0 : target().syncDirectory(path);
  if (r == 0 && dir != NONE) model_->syncNames(dir, model_->seq);
  return r;
}

void PowerLossPlatform::syncDirectoryAhead(const char* path) {
  step();
  if (!skipping()) target().syncDirectoryAhead(path);
  if (model_) model_->directoryHints.try_emplace(normalise(path), model_->seq);
}

int PowerLossPlatform::finishDirectorySync(const char* path) {
  step();
  if (!model_) return target().finishDirectorySync(path);
  uint64_t upTo = model_->seq;
  auto it = model_->directoryHints.find(normalise(path));
  if (it != model_->directoryHints.end()) {
    upTo = it->second;
    model_->directoryHints.erase(it);
  }
  const uint32_t dir = model_->directoryAt(path);
  if (dir != NONE) beforeSync(true, dir, upTo);
  const int r = skipping() ? 0 : target().finishDirectorySync(path);
  if (r == 0 && dir != NONE) model_->syncNames(dir, upTo);
  return r;
}

// Counted as the fault platform counts them, so that a point planned from
// its count lands on the same call.
void PowerLossPlatform::closeAhead(Handle h) {
  step();
  target().closeAhead(h);
  if (model_) {
    const int saved = errno;
    model_->closed(h);
    errno = saved;
  }
}

void PowerLossPlatform::readAhead(const char* path) {
  step();
  target().readAhead(path);
}

int PowerLossPlatform::setSharing(Handle h, int access, int share) {
  step();
  return target().setSharing(h, access, share);
}

bool PowerLossPlatform::isTerminal(Handle h) {
  step();
  return target().isTerminal(h);
}

int PowerLossPlatform::stamp(const char* path, FileStamp& out) {
  step();
  return target().stamp(path, out);
}

bool PowerLossPlatform::isLink(const char* path) {
  step();
  return target().isLink(path);
}

int PowerLossPlatform::listDir(const char* path, std::vector<std::string>& names) {
  step();
  return target().listDir(path, names);
}

uint32_t PowerLossPlatform::freeSpace(const char* path) {
  step();
  return target().freeSpace(path);
}

const char* PowerLossPlatform::getEnv(const char* name) {
  step();
  return target().getEnv(name);
}

// ---- plans ---------------------------------------------------------------------

namespace {

struct StateName {
  PowerLoss state;
  const char* name;
};

constexpr StateName STATE_NAMES[] = {{PowerLoss::LOST, "lost"},
                                     {PowerLoss::NAMES_KEPT, "names"},
                                     {PowerLoss::DATA_KEPT, "data"},
                                     {PowerLoss::MIXED, "mixed"},
                                     {PowerLoss::ALL_KEPT, "all"}};

bool parseCount(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  out = v;
  return true;
}

bool rejectItem(std::string* error, const std::string& item, const char* why) {
  return fail(error, "bad power loss \"" + item + "\": " + why);
}

}  // namespace

const char* powerLossName(PowerLoss state) {
  for (const StateName& s : STATE_NAMES)
    if (s.state == state) return s.name;
  return "?";
}

bool planPowerLoss(PowerLossPlatform& power, const char* plan, std::string* error) {
  const std::string text = plan == nullptr ? "" : plan;
  bool havePoint = false, atEnd = false;
  uint64_t point = 0, seed = 0, omitted = 0;
  PowerLoss state = PowerLoss::LOST;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return rejectItem(error, item, "expected kind:value");
    const std::string kind = item.substr(0, colon), value = item.substr(colon + 1);
    if (kind == "point") {
      havePoint = true;
      atEnd = value == "end";
      if (!atEnd && !parseCount(value, point)) return rejectItem(error, item, "expected a number or end");
    } else if (kind == "state") {
      bool known = false;
      for (const StateName& s : STATE_NAMES)
        if (value == s.name) {
          state = s.state;
          known = true;
        }
      if (!known) return rejectItem(error, item, "unknown state");
    } else if (kind == "seed") {
      if (!parseCount(value, seed)) return rejectItem(error, item, "expected a number");
    } else if (kind == "syncs") {
      if (value != "skip") return rejectItem(error, item, "expected skip");
      power.skipSyncs();
    } else if (kind == "omit") {
      if (!parseCount(value, omitted) || omitted == 0) return rejectItem(error, item, "expected a number from 1");
    } else {
      return rejectItem(error, item, "unknown kind");
    }
  }
  if (omitted != 0) {
    if (havePoint) return fail(error, "power loss plan with both a point and a change omitted");
    power.powerLossOmitting(omitted);
    return true;
  }
  if (!havePoint) return fail(error, "power loss plan without a point");
  if (atEnd)
    power.powerLossAtEnd(state, seed);
  else
    power.powerLossAfter(point, state, seed);
  return true;
}

bool planPowerLossFromEnvironment(PowerLossPlatform& power, const char* variable, const char* rootVariable,
                                  std::string* error) {
  const char* plan = power.target().getEnv(variable);
  if (plan == nullptr) return true;
  const char* root = power.target().getEnv(rootVariable);
  if (root == nullptr || *root == '\0') return fail(error, std::string(rootVariable) + " not set for the power loss");
  return power.watch(root, error) && planPowerLoss(power, plan, error);
}

}  // namespace platform
