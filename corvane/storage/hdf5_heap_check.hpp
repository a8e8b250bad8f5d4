// The check the file driver makes of a group's local heap (the block that
// holds the link names of a group stored with a symbol table, HDF5's default
// for groups) as it reads it, before HDF5 parses it.
//
// A local heap keeps a list of its free blocks, each block naming the offset
// of the next. HDF5 follows that list without bound and allocates a record
// per block: a list whose links form a cycle (a write torn while the heap was
// moved to a larger block leaves one) makes it allocate until the process has
// no memory left. The list a sound heap keeps visits distinct blocks of at
// least two lengths each, all inside the heap: the check follows it at most
// that many steps and refuses the read of a heap whose list leaves the heap
// or does not end. HDF5 then reports that it cannot load the heap, and the
// group reads as damaged (hdf5_group.hpp).
//
// The check reads only what the heap's header names, within the file on
// disk; a heap it cannot read or decode is left to HDF5's own checks.
#ifndef CORVANE_STORAGE_HDF5_HEAP_CHECK_HPP
#define CORVANE_STORAGE_HDF5_HEAP_CHECK_HPP

#include <H5Cpp.h>
#include <H5FDpublic.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace Corvane {
namespace detail {

// An unsigned little-endian integer of `n` bytes (1 to 8).
inline std::uint64_t decode_le(const unsigned char* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

// The sizes of file addresses and lengths the file's superblock (at the base
// address) records; false when they cannot be read or are not 2, 4 or 8.
inline bool superblock_sizes(H5FD_t* inner, haddr_t base, unsigned& sizeof_addr, unsigned& sizeof_size) {
  unsigned char sb[16];
  if (H5FDread(inner, H5FD_MEM_SUPER, H5P_DEFAULT, base, sizeof(sb), sb) < 0) return false;
  static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(sb, signature, sizeof(signature)) != 0) return false;
  const unsigned version = sb[8];
  sizeof_addr = version < 2 ? sb[13] : sb[9];
  sizeof_size = version < 2 ? sb[14] : sb[10];
  const auto usable = [](unsigned s) { return s == 2 || s == 4 || s == 8; };
  return version <= 3 && usable(sizeof_addr) && usable(sizeof_size);
}

// Whether the free list of a heap data block of `size` bytes, starting at
// offset `head`, ends inside the block. Blocks hold `len`-byte fields.
inline bool free_list_is_sound(const unsigned char* block, std::uint64_t size, std::uint64_t head, unsigned len) {
  const std::uint64_t end_of_list = 1;  // HDF5's "no free block"
  const std::uint64_t most_steps = size / (2 * len) + 1;
  std::uint64_t offset = head;
  for (std::uint64_t steps = 0; offset != end_of_list; ++steps) {
    if (steps >= most_steps || offset >= size || size - offset < 2 * static_cast<std::uint64_t>(len)) return false;
    const std::uint64_t next = decode_le(block + offset, len);
    const std::uint64_t length = decode_le(block + offset + len, len);
    if (next == 0 || length > size - offset) return false;
    offset = next;
  }
  return true;
}

// Whether a read of local-heap bytes may go to HDF5: false only for the header
// of a heap whose free list is unsound. `inner` is the POSIX driver's file,
// `base` the file's base address, `addr` the absolute address read.
inline bool local_heap_read_is_sound(H5FD_t* inner, haddr_t base, haddr_t addr, size_t size, const void* buf) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  // Only a header (signature "HEAP", version 0) is checked; the reads of a
  // data block that lies apart from its header follow the header's.
  if (size < 8 || std::memcmp(p, "HEAP", 4) != 0 || p[4] != 0) return true;
  unsigned sizeof_addr = 0;
  unsigned sizeof_size = 0;
  if (!superblock_sizes(inner, base, sizeof_addr, sizeof_size)) return true;
  const size_t header = 8 + 2 * static_cast<size_t>(sizeof_size) + sizeof_addr;
  if (size < header) return true;
  const std::uint64_t block_size = decode_le(p + 8, sizeof_size);
  const std::uint64_t head = decode_le(p + 8 + sizeof_size, sizeof_size);
  const std::uint64_t block_rel = decode_le(p + 8 + 2 * sizeof_size, sizeof_addr);
  if (head == 1) return true;  // no free block
  if (block_size == 0) return false;

  // The data block: in this read when it follows the header and the read
  // covers it, otherwise read here. A block that does not lie inside the file
  // on disk nor inside what HDF5 allocated is refused.
  const haddr_t block_addr = base + block_rel;
  if (block_rel >= HADDR_UNDEF - base) return false;
  const haddr_t eof = H5FDget_eof(inner, H5FD_MEM_LHEAP);
  const haddr_t eoa = H5FDget_eoa(inner, H5FD_MEM_LHEAP);
  haddr_t limit = 0;
  if (eof != HADDR_UNDEF) limit = eof;
  if (eoa != HADDR_UNDEF && eoa > limit) limit = eoa;
  if (block_addr > limit || block_size > limit - block_addr) return false;
  if (block_addr == addr + header && size - header >= block_size) {
    return free_list_is_sound(p + header, block_size, head, sizeof_size);
  }
  // Beyond the file on disk: HDF5 fails on its own when it reads there.
  if (eof == HADDR_UNDEF || block_addr > eof || block_size > eof - block_addr) return true;
  std::vector<unsigned char> block;
  try {
    block.resize(static_cast<size_t>(block_size));
  } catch (std::bad_alloc&) {
    return true;
  }
  if (H5FDread(inner, H5FD_MEM_LHEAP, H5P_DEFAULT, block_addr, block.size(), block.data()) < 0) return true;
  return free_list_is_sound(block.data(), block_size, head, sizeof_size);
}

}  // namespace detail
}  // namespace Corvane

#endif
