// Ownership of plain HDF5 identifiers: property lists, dataspaces, datatypes
// and file ids that the store takes from HDF5's C interface. The holder
// closes its identifier in its destructor, with the close function of its
// kind, on every way out of the scope that holds it (a throw of a later HDF5
// call included). An identifier HDF5 refused to give (negative) is held but
// never closed.
#ifndef CORVANE_STORAGE_HDF5_ID_HPP
#define CORVANE_STORAGE_HDF5_ID_HPP

#include <H5Cpp.h>

namespace Corvane {

template <herr_t (*Close)(hid_t)>
class OwnedId {
 public:
  explicit OwnedId(hid_t id) noexcept : id_(id) {}
  ~OwnedId() {
    if (id_ >= 0) (void)Close(id_);
  }
  OwnedId(OwnedId&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  OwnedId(const OwnedId&) = delete;
  OwnedId& operator=(const OwnedId&) = delete;
  OwnedId& operator=(OwnedId&&) = delete;

  hid_t id() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }

 private:
  hid_t id_;
};

typedef OwnedId<H5Pclose> PropertyListId;
typedef OwnedId<H5Sclose> DataspaceId;
typedef OwnedId<H5Tclose> DatatypeId;
typedef OwnedId<H5Fclose> FileId;

// The creation property list of the open dataset `dset` (invalid when HDF5
// cannot give it).
inline PropertyListId creation_list_of(hid_t dset) { return PropertyListId(H5Dget_create_plist(dset)); }

}  // namespace Corvane

#endif
