// Cache edits on a Site, applied from the core's change notifications.
#include <spdlog/spdlog.h>

#include "vrelkit/primevrel/site.hpp"

namespace vrelkit::primevrel {

namespace {

// Linear scan that returns the first match, or -1 when no record has the id.
template <typename T>
int indexOf(const std::vector<T>& list, std::int64_t id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// Moves the last record into the freed place: the core's own cache does the same, and callers must not
// rely on the order of the remaining records.
template <typename T>
void removeAt(std::vector<T>& list, int index) {
  // The test avoids moving the last record onto itself. The list must not be empty and the index
  // must be valid. Removing index 0 from ids 4, 7, 9 leaves 9, 7.
  if (static_cast<std::size_t>(index) != list.size() - 1) list[index] = std::move(list.back());
  list.pop_back();
}

// The component name must belong to the same list that is passed in: the search goes by name, the
// append goes to the list. A record already present wins over the new one.
template <typename T>
void addUnlessPresent(const Site& site, std::vector<T>& list, std::string_view component, const T& rec) {
  if (site.FindIndex(component, rec.ID) == -1) list.push_back(rec);
}

// Overwrites the record in place, so its position is kept. The index is found by component name
// and then used on the list, so a mismatched pair would touch the wrong record.
template <typename T>
void replaceOrAppend(const Site& site, std::vector<T>& list, std::string_view component, const T& rec) {
  int i = site.FindIndex(component, rec.ID);
  if (i == -1) {
    list.push_back(rec);
  } else {
    list[i] = rec;
  }
}

}  // namespace

// Names are matched exactly, in lower case. Both an unknown id and an unsupported component give
// -1, but only the latter is logged. An index holds only until the next removal, which may move
// the last record.
int Site::FindIndex(std::string_view component, std::int64_t id) const {
  if (component == "area") return indexOf(Areas, id);
  if (component == "room") return indexOf(Rooms, id);
  if (component == "thing") return indexOf(Things, id);
  if (component == "timer") return indexOf(Timers, id);
  if (component == "device") return indexOf(Devices, id);
  if (component == "shortcut") return indexOf(Shortcuts, id);
  spdlog::error("Component does not support find index.");
  return -1;
}

Error Site::RemoveWithID(std::string_view component, std::int64_t id) {
  // The generic parameter lets one body serve lists of different record types. The lookup uses the
  // component argument; name only appears in the message, as in "RemoveWithID: Room ID:5 not
  // found".
  auto remove = [&](auto& list, std::string_view name) {
    int i = FindIndex(component, id);
    if (i == -1) return Error::Format("RemoveWithID: {} ID:{} not found", name, id);
    removeAt(list, i);
    return Error();
  };
  if (component == "area") return remove(Areas, "Area");
  if (component == "room") return remove(Rooms, "Room");
  if (component == "thing") return remove(Things, "Thing");
  if (component == "timer") return remove(Timers, "Timer");
  if (component == "device") return remove(Devices, "Device");
  if (component == "shortcut") return remove(Shortcuts, "Shortcut");
  return Error::Format("RemoveWithID: {} does not support removal", component);
}

// Adding never changes an existing record; use the Update methods below for that.
void Site::AddDevice(const Device& d) { addUnlessPresent(*this, Devices, "device", d); }
void Site::AddThing(const Thing& t) { addUnlessPresent(*this, Things, "thing", t); }
void Site::AddRoom(const Room& r) { addUnlessPresent(*this, Rooms, "room", r); }
void Site::AddArea(const Area& a) { addUnlessPresent(*this, Areas, "area", a); }
void Site::AddShortcut(const Shortcut& s) { addUnlessPresent(*this, Shortcuts, "shortcut", s); }
void Site::AddTimer(const Timer& t) { addUnlessPresent(*this, Timers, "timer", t); }

void Site::UpdateDevice(const Device& d) { replaceOrAppend(*this, Devices, "device", d); }
void Site::UpdateThing(const Thing& t) { replaceOrAppend(*this, Things, "thing", t); }
void Site::UpdateRoom(const Room& r) { replaceOrAppend(*this, Rooms, "room", r); }
void Site::UpdateArea(const Area& a) { replaceOrAppend(*this, Areas, "area", a); }
void Site::UpdateShortcut(const Shortcut& s) { replaceOrAppend(*this, Shortcuts, "shortcut", s); }
void Site::UpdateTimer(const Timer& t) { replaceOrAppend(*this, Timers, "timer", t); }

}  // namespace vrelkit::primevrel
