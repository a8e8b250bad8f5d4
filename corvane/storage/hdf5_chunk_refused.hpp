// The stored chunk that a read refused, named in the read's error.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_REFUSED_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_REFUSED_HPP

#include <H5Cpp.h>

#include <mutex>
#include <string>

#include "hdf5_chunk_codec.hpp"

namespace Corvane {
namespace chunk_io {

// The stored chunk a read refused for what is stored in it (a damaged
// deflate stream, bytes that decode to more or fewer than one chunk, more
// bytes than any encoding of a chunk takes), for the read's error: the first
// in chunk order of those the threads met. Such a chunk is never handed to
// HDF5's pipeline afterwards: HDF5 (1.10.8) takes what its filters make of a
// chunk's stored bytes for a whole chunk, whatever its size, and so copies
// the values of a short one (a chunk stored with deflate skipped, say) from
// past the end of its buffer.
class RefusedChunk {
 public:
  void note(const hsize_t origin[2], Undecoded why) {
    if (why == Undecoded::None) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (why_ != Undecoded::None &&
        (origin[0] > origin_[0] || (origin[0] == origin_[0] && origin[1] >= origin_[1]))) {
      return;
    }
    origin_[0] = origin[0];
    origin_[1] = origin[1];
    why_ = why;
  }
  bool noted() const { return why_ != Undecoded::None; }
  // What is wrong with the chunk, naming it by its offset in the dataset.
  std::string text() const {
    const std::string chunk = "the chunk at offset (" + std::to_string(origin_[0]) + ", " +
                              std::to_string(origin_[1]) + ") (in HDF5's order of dimensions)";
    switch (why_) {
      case Undecoded::Inflate:
        return "inflate() failed on " + chunk;
      case Undecoded::Oversized:
        return chunk + " is stored in more bytes than any encoding of it takes";
      default:
        return chunk + " does not decode to one whole chunk";
    }
  }

 private:
  std::mutex mutex_;
  hsize_t origin_[2] = {0, 0};
  Undecoded why_ = Undecoded::None;
};

}  // namespace chunk_io
}  // namespace Corvane

#endif
