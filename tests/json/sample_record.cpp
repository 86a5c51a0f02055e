/*
 * Describes the sample types to the JSON layer by specialising its Enumeration and Record
 * templates, then generates their functions through the macros at the end. The specialisations
 * come first because a template must be specialised before the first use that would instantiate
 * it.
 */
#include "tests/json/sample_record.h"

namespace velmora::json {

template <>
struct Enumeration<sample::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
};

template <>
struct Record<sample::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(required("name", &sample::Inner::name),
                                                 defaulted("level", &sample::Inner::level));
};

template <>
struct Record<sample::Sample> {
  using S = sample::Sample;
  static constexpr std::string_view name = "Sample";
  // Lets the array form be shorter than the field list, but not below two elements: ["a"] is
  // refused.
  static constexpr std::size_t min_elements = 2;
  // The order matters: it fixes the order of writing, the positions in the array form and the
  // numbers given by sample_field_number.
  static constexpr auto fields = std::make_tuple(
      required("id", &S::id), absent_omitted("note", &S::note), absent_null("comment", &S::comment),
      defaulted("flag", &S::flag), defaulted("u16", &S::u16), defaulted("u32", &S::u32),
      defaulted("u64", &S::u64), defaulted("i32", &S::i32), defaulted("i64", &S::i64),
      defaulted("tags", &S::tags), defaulted_unless_empty("labels", &S::labels),
      absent_omitted("inner", &S::inner), defaulted("inners", &S::inners), defaulted("color", &S::color),
      absent_omitted("extra", &S::extra), absent_omitted("secret", &S::secret).concealed());
};

template <>
struct Record<sample::Lenient> {
  static constexpr std::string_view name = "Lenient";
  // Makes a repeated `name` replace the earlier one instead of being refused.
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  static constexpr auto fields = std::make_tuple(required("name", &sample::Lenient::name));
};

}  // namespace velmora::json

namespace sample {
VELMORA_JSON_ENUMERATION(Color)
VELMORA_JSON_RECORD(Inner)
VELMORA_JSON_RECORD(Sample)
VELMORA_JSON_RECORD(Lenient)
std::size_t sample_field_number(std::string_view key) { return velmora::json::field_number<Sample>(key); }
}  // namespace sample
