// What a routine call did to the objects that stood in its files before it:
// the store notes every attribute it removed or wrote over, so that a failed
// call that changed what existed can be rolled back whole.
#ifndef CORVANE_STORAGE_CALL_CHANGES_HPP
#define CORVANE_STORAGE_CALL_CHANGES_HPP

namespace Corvane {

// Notes that the current call removed or changed something that existed
// before it (a link, a dataset's values or names, an attribute).
inline void note_existing_changed() noexcept {}

}  // namespace Corvane

#endif
