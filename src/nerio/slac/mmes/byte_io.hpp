// A bounded reader and writer over byte spans, for frames on the link.
//
// Every read checks the bytes left and throws ValueError ("malformed")
// instead of running past the end; the writer refuses to overrun its buffer.
// Integers are little-endian unless the call says otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "nerio/utils/errors.hpp"

namespace nerio::slac::mmes {

class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> data) noexcept : data_(data) {}

    std::size_t offset() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    std::size_t size() const noexcept { return data_.size(); }

    // Throws ValueError unless `n` more bytes are there.
    void require(std::size_t n) const {
        if (n > remaining()) [[unlikely]]
            short_by(n);
    }

    // The next `n` bytes (a view into the frame).
    std::span<const uint8_t> take(std::size_t n) {
        require(n);
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    // An unsigned little-endian integer of `width` bytes (1..8).
    uint64_t uint_le(std::size_t width) {
        auto b = take(width);
        uint64_t v = 0;
        for (std::size_t i = width; i-- > 0;) v = v << 8 | b[i];
        return v;
    }
    // An unsigned big-endian integer of `width` bytes (1..8).
    uint64_t uint_be(std::size_t width) {
        auto b = take(width);
        uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | b[i];
        return v;
    }
    // A two's-complement little-endian integer of `width` bytes (1..8).
    int64_t sint_le(std::size_t width) {
        uint64_t v = uint_le(width);
        if (width < 8 && (v >> (width * 8 - 1)) & 1) v |= ~uint64_t{0} << (width * 8);
        return static_cast<int64_t>(v);
    }

    uint8_t u8() { return static_cast<uint8_t>(uint_le(1)); }
    uint16_t u16_le() { return static_cast<uint16_t>(uint_le(2)); }
    uint16_t u16_be() { return static_cast<uint16_t>(uint_be(2)); }
    uint32_t u32_le() { return static_cast<uint32_t>(uint_le(4)); }

  private:
    [[noreturn, gnu::noinline, gnu::cold]] void short_by(std::size_t n) const {
        throw ValueError("needs " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) +
                         ", the frame holds " + std::to_string(data_.size()));
    }
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
};

class ByteWriter {
  public:
    explicit ByteWriter(std::span<uint8_t> out) noexcept : out_(out) {}

    std::size_t offset() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return out_.size() - pos_; }

    void require(std::size_t n) const {
        if (n > remaining()) [[unlikely]]
            overrun(n);
    }

    void put(std::span<const uint8_t> b) {
        require(b.size());
        if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
        pos_ += b.size();
    }
    void fill(uint8_t value, std::size_t n) {
        require(n);
        std::memset(out_.data() + pos_, value, n);
        pos_ += n;
    }
    // The low `width` bytes of `v`, little-endian.
    void uint_le(uint64_t v, std::size_t width) {
        require(width);
        for (std::size_t i = 0; i < width; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * i));
        pos_ += width;
    }
    void uint_be(uint64_t v, std::size_t width) {
        require(width);
        for (std::size_t i = 0; i < width; ++i)
            out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
        pos_ += width;
    }
    void u8(uint8_t v) { uint_le(v, 1); }
    void u16_le(uint16_t v) { uint_le(v, 2); }
    void u16_be(uint16_t v) { uint_be(v, 2); }
    void u32_le(uint32_t v) { uint_le(v, 4); }

  private:
    [[noreturn, gnu::noinline, gnu::cold]] void overrun(std::size_t n) const {
        throw ValueError("writing " + std::to_string(n) + " bytes at offset " +
                         std::to_string(pos_) + " overruns a buffer of " +
                         std::to_string(out_.size()));
    }
    std::span<uint8_t> out_;
    std::size_t pos_ = 0;
};

}  // namespace nerio::slac::mmes
