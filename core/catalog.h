// The catalogue records of the engine, held compactly: a run over a million files keeps the base
// catalogue and its own catalogue in memory at once, so every entry counts. A digest is its 32
// bytes, paths live in one block of text, and lookups go through a flat table of indices.
//
// None of these types is shared between threads while it is being changed.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp.h"

namespace kesto {

// A BLAKE3 digest. Written and read as 64 lower-case hexadecimal characters (upper case is read
// too); any other text, the empty text included, reads as the empty digest, which a computed
// digest never equals. The empty digest is held as 32 zero bytes, an output BLAKE3 does not give
// in practice (one chance in 2^256), so that a digest takes no more than its bytes.
class Digest {
 public:
  static constexpr size_t kSize = 32;

  Digest() = default;
  Digest(std::string_view hex);  // NOLINT(google-explicit-constructor): catalogue text
  Digest(const std::string& hex) : Digest(std::string_view(hex)) {}  // NOLINT
  Digest(const char* hex) : Digest(std::string_view(hex)) {}         // NOLINT
  static Digest of_bytes(const std::array<uint8_t, kSize>& bytes);

  bool empty() const { return bytes_ == std::array<uint8_t, kSize>{}; }
  // The 64-character text; empty text for the empty digest.
  std::string hex() const;
  operator std::string() const { return hex(); }  // NOLINT(google-explicit-constructor)

  bool operator==(const Digest&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

std::ostream& operator<<(std::ostream& out, const Digest& digest);

// What a change check and a faithful restore need of a file beyond its size, time and digest.
// Zero stands for unknown: entries written before these were recorded have none, and their files
// are read again once.
struct FileMeta {
  uint32_t mode = 0;       // the file's st_mode (type and permission bits); 0: unknown
  int64_t changed_ns = 0;  // status-change time (ctime), nanoseconds since 1970
  uint64_t inode = 0;

  bool known() const { return mode != 0; }
  // The permission bits, set-id and sticky bits included.
  uint32_t permissions() const { return mode & 07777; }
  bool operator==(const FileMeta&) const = default;
};

// What a previous run recorded for one file; the base of the next run's decisions.
struct BaseEntry {
  uint64_t file_size = 0;
  Instant modified_at;
  Digest hash_blake3;  // empty: matches no digest
  int64_t version = 0;
  FileMeta meta{};
  bool operator==(const BaseEntry&) const = default;
};

// Base entries keyed by the slash form of the relative path.
class BaseCatalog {
 public:
  // Adds the entry unless the path is already there (then nothing changes); true when added.
  bool emplace(std::string_view path, BaseEntry entry);
  // Adds the entry or replaces the one already kept for the path.
  void insert_or_assign(std::string_view path, BaseEntry entry);

  // The entry of path, or nullptr.
  const BaseEntry* find(std::string_view path) const;
  BaseEntry* find(std::string_view path);
  // The entry of path; std::out_of_range when there is none.
  const BaseEntry& at(std::string_view path) const;
  BaseEntry& at(std::string_view path);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t entries);
  // The bytes of all the paths together.
  size_t path_bytes() const { return paths_.size(); }

  // Entries by index, 0 to size() - 1, in the order they were first added; an index stays valid
  // for as long as no entry is added.
  uint32_t index_of(const BaseEntry& entry) const {  // entry: one of this catalogue's
    return static_cast<uint32_t>(&entry - entries_.data());
  }
  const BaseEntry& entry(uint32_t index) const { return entries_[index]; }
  std::string_view path_of(uint32_t index) const;

 private:
  static size_t slots_for(size_t entries);
  void rebuild_table(size_t slots);
  // The slot of path in the table: the one holding it, or the empty one where it would go.
  size_t slot_of(std::string_view path, uint64_t hash) const;
  static uint64_t slot_value(uint32_t index, uint64_t hash);
  // Adds entry under path, or (with replace) moves it over the entry already there, in one probe;
  // true when added.
  bool place(std::string_view path, BaseEntry& entry, bool replace);

  std::vector<BaseEntry> entries_;
  std::vector<uint64_t> path_ends_;  // the end of each entry's path in paths_
  std::string paths_;
  // Per slot: the entry index + 1 in the low half, 0 marking an empty slot; the high half of
  // the path's hash in the high half, so that a probe compares paths only when those agree.
  std::vector<uint64_t> table_;
};

// One file that a run stored or found unchanged.
struct CatalogEntry {
  std::string file_path;  // slash form of the relative path
  uint64_t file_size = 0;
  Instant modified_at;  // UTC; write it with format_timestamp
  Digest hash_blake3;
  int64_t version = 1;
  FileMeta meta{};
  bool operator==(const CatalogEntry&) const = default;
};

// A catalogue entry as the catalogue holds it, its path pointing into the catalogue.
struct CatalogRow {
  std::string_view file_path;
  uint64_t file_size = 0;
  Instant modified_at;
  const Digest* hash_blake3 = nullptr;
  int64_t version = 1;
  FileMeta meta{};
};

// A run's catalogue: one entry per path, added in any order. sort() puts the entries in path
// order (byte order), which iteration and row() then follow; lookups are quick once sorted.
// Iterating yields each entry as a value pair (path, CatalogEntry).
//
// A run that finds most files unchanged would otherwise hold every entry twice, once in the base
// and once here: an entry identical to one of the base is held as that entry's index instead.
// Such a catalogue reads the base until its last read, so the base given to refer_to must outlive
// it (and its copies) and must not change meanwhile. Whatever it holds, every read (row, at,
// contains, iteration, ==) gives exactly what a catalogue of full entries would.
class Catalog {
 public:
  void add(std::string_view path, uint64_t size, Instant modified, const Digest& digest,
           int64_t version, const FileMeta& meta = {});
  // The base that add_unchanged may refer to; before the first entry is added.
  void refer_to(const BaseCatalog& base) { base_ = &base; }
  // Adds the entry as a reference to entry base_index of the base when it is that entry exactly
  // (same path, size, time, digest, version and metadata); as an entry of its own otherwise.
  void add_unchanged(uint32_t base_index, std::string_view path, uint64_t size, Instant modified,
                     const Digest& digest, int64_t version, const FileMeta& meta = {});
  // Whether some entry refers to the base.
  bool refers_to_base() const { return !order_.empty(); }
  void reserve(size_t entries, size_t path_bytes);
  // Sorts when not already in order; cheap when it is.
  void sort();

  size_t size() const { return order_.empty() ? records_.size() : order_.size(); }
  bool empty() const { return size() == 0; }
  CatalogRow row(size_t index) const;
  bool contains(std::string_view path) const;
  // A copy of the entry of path; std::out_of_range when there is none.
  CatalogEntry at(std::string_view path) const;

  bool operator==(const Catalog& other) const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::string, CatalogEntry>;
    using difference_type = std::ptrdiff_t;
    Iterator(const Catalog* catalog, size_t index) : catalog_(catalog), index_(index) {}
    value_type operator*() const;
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const Catalog* catalog_;
    size_t index_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  struct Record {
    uint64_t path_offset;
    uint64_t file_size;
    Instant modified_at;
    int64_t version;
    uint32_t path_size;
    Digest hash_blake3;
    FileMeta meta;
  };
  // In order_, the mark of an index into the base rather than into records_.
  static constexpr uint32_t kBaseMark = 0x80000000U;

  std::string_view path_of(const Record& record) const {
    return std::string_view(paths_).substr(record.path_offset, record.path_size);
  }
  std::string_view path_at(size_t index) const;
  void add_record(std::string_view path, uint64_t size, Instant modified, const Digest& digest,
                  int64_t version, const FileMeta& meta);
  void note_order(std::string_view path);
  // The index of path, or size() (linear while unsorted).
  size_t index_of(std::string_view path) const;

  std::vector<Record> records_;
  std::string paths_;
  // Empty while no entry refers to the base: the entries are then records_, in order. Otherwise
  // one value per entry, in the catalogue's order: an index into records_, or one into the base
  // with kBaseMark set.
  std::vector<uint32_t> order_;
  const BaseCatalog* base_ = nullptr;
  size_t reserved_ = 0;  // the entries reserve() announced, for order_ once it is needed
  bool sorted_ = true;
};

}  // namespace kesto
