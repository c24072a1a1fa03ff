/*
 * Opens the driver's named file mapping for reading and maps a view of all of it. FileMapping then
 * owns both the view and the mapping handle and releases them in reverse order.
 */
#include <windows.h>

#include "outside_mapping.h"

namespace vd_test {
namespace {

class FileMapping final : public OutsideMapping {
  public:
    FileMapping(HANDLE mapping, void* view) : mapping_(mapping), view_(view) {}
    ~FileMapping() override {
        ::UnmapViewOfFile(view_);
        ::CloseHandle(mapping_);
    }

  private:
    HANDLE mapping_;
    void* view_;
};

}  // namespace

std::unique_ptr<OutsideMapping> OutsideMapping::open(const std::string& name) {
    // The driver's named objects belong to the user's session.
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, ("Local\\" + region_name(name)).c_str());
    if (!mapping) return nullptr;
    // A size of 0 maps the whole mapping.
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    // No FileMapping will own the handle, so it is closed here.
    if (!view) {
        ::CloseHandle(mapping);
        return nullptr;
    }
    return std::make_unique<FileMapping>(mapping, view);
}

}  // namespace vd_test
