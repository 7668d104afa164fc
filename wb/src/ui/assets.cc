/*
 * Exposes each embedded byte array as a string_view over the array itself, so no call copies or
 * allocates.
 */
#include "wb/src/ui/assets.h"

// Defined in the source that wb/ui/embed.cmake generates in the build tree.
namespace ui::data {
// Declared without a bound, so sizeof cannot give the length here; each array needs its own _size
// constant.
extern const unsigned char kPage[];
extern const unsigned long kPage_size;
extern const unsigned char kScript[];
extern const unsigned long kScript_size;
extern const unsigned char kStyles[];
extern const unsigned long kStyles_size;
extern const unsigned char kIcon[];
extern const unsigned long kIcon_size;
}  // namespace ui::data

namespace ui {
namespace {

std::string_view view(const unsigned char* bytes, unsigned long size) {
  // With the size passed explicitly, zero bytes stay part of the view and no terminator is needed.
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string_view page() { return view(data::kPage, data::kPage_size); }
std::string_view script() { return view(data::kScript, data::kScript_size); }
std::string_view styles() { return view(data::kStyles, data::kStyles_size); }
std::string_view icon() { return view(data::kIcon, data::kIcon_size); }

}  // namespace ui
