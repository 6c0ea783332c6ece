/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The fuzzer's bytes, taken in order as the harness needs them. Once they run
  out every value is the default the harness names, so a short input is a
  complete plan whose remaining choices are the ordinary ones.
**/
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace fuzz {

class FuzzInput {
public:
  FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  /* The next sizeof(T) bytes, little-endian; `otherwise` once they run out. */
  template <typename T> T take(T otherwise = 0) {
    static_assert(std::is_unsigned_v<T>);
    if (size_ - position_ < sizeof(T)) {
      position_ = size_;
      return otherwise;
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<T>(static_cast<T>(data_[position_ + i]) << (8 * i));
    }
    position_ += sizeof(T);
    return value;
  }
  bool flag(bool otherwise = false) { return (take<std::uint8_t>(otherwise ? 1 : 0) & 1) != 0; }
  /* A value below `count`. */
  unsigned below(unsigned count, unsigned otherwise = 0) {
    return take<std::uint8_t>(static_cast<std::uint8_t>(otherwise)) % count;
  }
  bool exhausted() const { return position_ >= size_; }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

} // namespace fuzz
