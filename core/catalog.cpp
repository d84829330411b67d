/*
 * Keeps file records in two containers that share one idea: entries sit in a vector and refer to
 * their paths by position in a single string. BaseCatalog finds a path by hashing it, probing an
 * open-addressed table and following the index held there. Catalog instead tracks whether paths
 * arrive in ascending order; lookups are a binary search while they do and a scan otherwise. Once
 * an entry is held as a reference to the base, a list of tagged indices decides where each entry
 * is read from, and row() hides the difference from callers.
 */
#include "core/catalog.h"

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <stdexcept>

namespace kesto {
namespace {

// The value of each byte as a hexadecimal digit, or -1: a base catalogue reads a million digests.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) {
    values['0' + i] = static_cast<int8_t>(i);
  }
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<int8_t>(10 + i);
    values['A' + i] = static_cast<int8_t>(10 + i);
  }
  return values;
}();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative index.
int hex_value(char c) {
  return kHexValues[static_cast<unsigned char>(c)];
}

uint64_t hash_of(std::string_view path) {
  return std::hash<std::string_view>{}(path);
}

[[noreturn]] void missing(std::string_view path) {
  throw std::out_of_range("no catalogue entry for " + std::string(path));
}

}  // namespace

Digest::Digest(std::string_view hex) {
  // Returning here leaves bytes_ at its zero default, which is the empty digest.
  if (hex.size() != 2 * kSize) {
    return;
  }
  int invalid = 0;  // negative once any character is not a digit
  for (size_t i = 0; i < kSize; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    // Digits are 0 to 15 and -1 has its sign bit set, so one bad character makes invalid negative
    // for good, and the loop needs no branch per character.
    invalid |= high | low;
    // For "a3", high is 10 and low is 3, giving 0xa0 | 0x03 = 0xa3. The masks keep a -1 within
    // four bits; the byte it yields is discarded below.
    bytes_[i] = static_cast<uint8_t>((high & 0xf) << 4 | (low & 0xf));
  }
  if (invalid < 0) {
    bytes_ = {};
  }
}

Digest Digest::of_bytes(const std::array<uint8_t, kSize>& bytes) {
  Digest digest;
  digest.bytes_ = bytes;
  return digest;
}

std::string Digest::hex() const {
  if (empty()) {
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Digest& digest) {
  return out << (digest.empty() ? std::string("(no digest)") : digest.hex());
}

// --- BaseCatalog

std::string_view BaseCatalog::path_of(uint32_t index) const {
  // With the paths "a/b" and "c", path_ends_ is {3, 4}: index 1 begins at 3 and is 4 - 3 = 1
  // character long.
  const uint64_t begin = index == 0 ? 0 : path_ends_[index - 1];
  return std::string_view(paths_).substr(begin, path_ends_[index] - begin);
}

// The half of a slot that holds the high half of the path's hash.
constexpr uint64_t kTagBits = 0xFFFFFFFF00000000ULL;

// The + 1 keeps the value of index 0 distinct from an empty slot, whatever its hash.
uint64_t BaseCatalog::slot_value(uint32_t index, uint64_t hash) {
  return (hash & kTagBits) | (uint64_t{index} + 1);
}

// Linear probing that ends only at a match or an empty slot, so the table must have a power-of-two
// size and at least one free slot. Callers check for an empty table or grow it first.
size_t BaseCatalog::slot_of(std::string_view path, uint64_t hash) const {
  const size_t mask = table_.size() - 1;
  const uint64_t tag = hash & kTagBits;
  // The low bits of the hash choose the slot while the tag comes from the high bits, so paths that
  // collide on a slot usually still differ in tag.
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = table_[slot];
    if (held == 0) {
      return slot;
    }
    // The cast drops the tag and leaves index + 1.
    if ((held & kTagBits) == tag && path_of(static_cast<uint32_t>(held) - 1) == path) {
      return slot;
    }
  }
}

// Paths in entries_ are distinct, so each slot_of call here ends at an empty slot. Slot numbers
// obtained before a rebuild are void after it.
void BaseCatalog::rebuild_table(size_t slots) {
  table_.assign(slots, 0);
  for (uint32_t index = 0; index < entries_.size(); ++index) {
    const uint64_t hash = hash_of(path_of(index));
    table_[slot_of(path_of(index), hash)] = slot_value(index, hash);
  }
}

// At most half of the slots are taken, so a probe stays short.
size_t BaseCatalog::slots_for(size_t entries) {
  size_t slots = 16;
  // Eight entries fit 16 slots; a ninth needs 18, so the size doubles to 32. Starting at 16 and
  // doubling keeps it a power of two, as the mask in slot_of requires.
  while (slots < 2 * entries) {
    slots *= 2;
  }
  return slots;
}

void BaseCatalog::reserve(size_t entries) {
  entries_.reserve(entries);
  path_ends_.reserve(entries);
  if (slots_for(entries) > table_.size()) {
    rebuild_table(slots_for(entries));
  }
}

bool BaseCatalog::place(std::string_view path, BaseEntry& entry, bool replace) {
  // Growing comes before the probe, because a rebuild would move the slot found. It also creates
  // the table for the first entry.
  if (slots_for(entries_.size() + 1) > table_.size()) {
    rebuild_table(slots_for(entries_.size() + 1));
  }
  const uint64_t hash = hash_of(path);
  const size_t slot = slot_of(path, hash);
  if (const uint64_t held = table_[slot]; held != 0) {
    BaseEntry& kept = entries_[static_cast<uint32_t>(held) - 1];
    if (replace) {
      kept = std::move(entry);
    }
    return false;
  }
  // The path, its end and the entry are appended together so that one index fits both path_ends_
  // and entries_; the end is taken after the append.
  paths_.append(path);
  path_ends_.push_back(paths_.size());
  entries_.push_back(std::move(entry));
  table_[slot] = slot_value(static_cast<uint32_t>(entries_.size() - 1), hash);
  return true;
}

bool BaseCatalog::emplace(std::string_view path, BaseEntry entry) {
  return place(path, entry, /*replace=*/false);
}

void BaseCatalog::insert_or_assign(std::string_view path, BaseEntry entry) {
  place(path, entry, /*replace=*/true);
}

const BaseEntry* BaseCatalog::find(std::string_view path) const {
  // Without slots, slot_of would compute its mask from a size of zero and read outside the table.
  if (table_.empty()) {
    return nullptr;
  }
  const uint64_t held = table_[slot_of(path, hash_of(path))];
  return held == 0 ? nullptr : &entries_[static_cast<uint32_t>(held) - 1];
}

BaseEntry* BaseCatalog::find(std::string_view path) {
  return const_cast<BaseEntry*>(std::as_const(*this).find(path));
}

const BaseEntry& BaseCatalog::at(std::string_view path) const {
  const BaseEntry* entry = find(path);
  if (entry == nullptr) {
    missing(path);
  }
  return *entry;
}

BaseEntry& BaseCatalog::at(std::string_view path) {
  return const_cast<BaseEntry&>(std::as_const(*this).at(path));
}

// --- Catalog

void Catalog::note_order(std::string_view path) {
  // Must run before the new entry is appended, since it compares with the last one. An equal path
  // clears the flag too, so sorted_ means strictly ascending until sort() sets it again.
  if (sorted_ && !empty() && path_at(size() - 1) >= path) {
    sorted_ = false;
  }
}

void Catalog::add_record(std::string_view path, uint64_t size, Instant modified,
                         const Digest& digest, int64_t version, const FileMeta& meta) {
  if (!order_.empty()) {
    // An index with the top bit set would read as a reference to the base.
    if (records_.size() >= kBaseMark) {
      throw std::length_error("catalogue too large");
    }
    order_.push_back(static_cast<uint32_t>(records_.size()));
  }
  // The offset is the length of paths_ before the append, so the record has to be built first.
  records_.push_back(Record{paths_.size(), size, modified, version,
                            static_cast<uint32_t>(path.size()), digest, meta});
  paths_.append(path);
}

void Catalog::add(std::string_view path, uint64_t size, Instant modified, const Digest& digest,
                  int64_t version, const FileMeta& meta) {
  note_order(path);
  add_record(path, size, modified, digest, version, meta);
}

void Catalog::add_unchanged(uint32_t base_index, std::string_view path, uint64_t size,
                            Instant modified, const Digest& digest, int64_t version,
                            const FileMeta& meta) {
  note_order(path);
  // The null and range checks must precede the reads of the base. An index that reaches kBaseMark
  // could not carry the mark, so such an entry is stored in full.
  if (base_ == nullptr || base_index >= kBaseMark || base_index >= base_->size() ||
      base_->entry(base_index) != BaseEntry{size, modified, digest, version, meta} ||
      base_->path_of(base_index) != path) {
    add_record(path, size, modified, digest, version, meta);
    return;
  }
  if (order_.empty()) {
    // From now on every entry goes through order_; those added so far are records_, in order.
    if (records_.size() >= kBaseMark) {
      throw std::length_error("catalogue too large");
    }
    order_.reserve(std::max(reserved_, records_.size() + 1));
    for (uint32_t i = 0; i < records_.size(); ++i) {
      order_.push_back(i);
    }
  }
  // Base index 5 is held as 0x80000005; clearing the mark gives 5 back.
  order_.push_back(base_index | kBaseMark);
}

void Catalog::reserve(size_t entries, size_t path_bytes) {
  records_.reserve(entries);
  paths_.reserve(path_bytes);
  // Remembered because order_ may not be in use yet; allocating it now would waste memory if no
  // entry ever refers to the base.
  reserved_ = entries;
  if (!order_.empty()) {
    order_.reserve(entries);
  }
}

std::string_view Catalog::path_at(size_t index) const {
  if (order_.empty()) {
    return path_of(records_[index]);
  }
  const uint32_t held = order_[index];
  return (held & kBaseMark) != 0 ? base_->path_of(held & ~kBaseMark) : path_of(records_[held]);
}

void Catalog::sort() {
  if (sorted_) {
    return;
  }
  if (order_.empty()) {
    // Moving records is harmless to their paths, which are found by offset in paths_. In the other
    // branch only order_ may move, as its values are positions in records_.
    std::sort(records_.begin(), records_.end(),
              [this](const Record& a, const Record& b) { return path_of(a) < path_of(b); });
  } else {
    auto path = [this](uint32_t held) {
      return (held & kBaseMark) != 0 ? base_->path_of(held & ~kBaseMark) : path_of(records_[held]);
    };
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return path(a) < path(b); });
  }
  sorted_ = true;
}

// The row's path and digest pointer lead into this catalogue or the base, so they last only while
// that storage is unchanged.
CatalogRow Catalog::row(size_t index) const {
  uint32_t held = static_cast<uint32_t>(index);
  if (!order_.empty()) {
    held = order_[index];
    if ((held & kBaseMark) != 0) {
      const uint32_t in_base = held & ~kBaseMark;
      const BaseEntry& entry = base_->entry(in_base);
      return CatalogRow{base_->path_of(in_base), entry.file_size, entry.modified_at,
                        &entry.hash_blake3,      entry.version,   entry.meta};
    }
  }
  const Record& record = records_[held];
  return CatalogRow{path_of(record),     record.file_size, record.modified_at,
                    &record.hash_blake3, record.version,   record.meta};
}

size_t Catalog::index_of(std::string_view path) const {
  const size_t count = size();
  if (!sorted_) {
    for (size_t i = 0; i < count; ++i) {
      if (path_at(i) == path) {
        return i;
      }
    }
    return count;
  }
  // Finds the first path not less than the one sought; low ends at count when every path is
  // smaller, hence the bound check before path_at.
  size_t low = 0;
  size_t high = count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (path_at(middle) < path) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < count && path_at(low) == path ? low : count;
}

bool Catalog::contains(std::string_view path) const {
  return index_of(path) < size();
}

CatalogEntry Catalog::at(std::string_view path) const {
  const size_t index = index_of(path);
  if (index == size()) {
    missing(path);
  }
  const CatalogRow found = row(index);
  return CatalogEntry{std::string(found.file_path), found.file_size, found.modified_at,
                      *found.hash_blake3,           found.version,   found.meta};
}

bool Catalog::operator==(const Catalog& other) const {
  if (size() != other.size()) {
    return false;
  }
  // Both sides are compared in path order, so the order of adding does not matter. Sorting indices
  // leaves the const catalogues untouched.
  auto order = [](const Catalog& catalog) {
    std::vector<size_t> indices(catalog.size());
    for (size_t i = 0; i < indices.size(); ++i) {
      indices[i] = i;
    }
    if (!catalog.sorted_) {
      std::sort(indices.begin(), indices.end(),
                [&](size_t a, size_t b) { return catalog.path_at(a) < catalog.path_at(b); });
    }
    return indices;
  };
  const auto mine = order(*this);
  const auto theirs = order(other);
  for (size_t i = 0; i < mine.size(); ++i) {
    const CatalogRow a = row(mine[i]);
    const CatalogRow b = other.row(theirs[i]);
    if (a.file_path != b.file_path || a.file_size != b.file_size ||
        a.modified_at != b.modified_at || a.version != b.version ||
        *a.hash_blake3 != *b.hash_blake3 || a.meta != b.meta) {
      return false;
    }
  }
  return true;
}

Catalog::Iterator::value_type Catalog::Iterator::operator*() const {
  const CatalogRow found = catalog_->row(index_);
  std::string path(found.file_path);
  // The entry takes a copy of path, which is moved into the pair only afterwards.
  CatalogEntry entry{path,          found.file_size, found.modified_at, *found.hash_blake3,
                     found.version, found.meta};
  return {std::move(path), std::move(entry)};
}

}  // namespace kesto
