// Test pictures made byte by byte: well-formed headers around the faults a hostile picture
// carries. Used by the decoder's tests and by the tests of what decodes through it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace picture::testing {

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}

// One JPEG segment: marker, length, body.
inline std::string segment(unsigned char marker, std::string_view body) {
  std::string s{'\xFF', static_cast<char>(marker)};
  put16(s, static_cast<std::uint32_t>(body.size() + 2));
  s += body;
  return s;
}

// A JPEG whose first Huffman table claims 16 × 255 codes (a table holds at most 256): a decoder
// that does not check the counts writes its code lengths far past the table. About 4 KB, with
// a valid 300 × 300 frame after it.
inline std::string jpeg_with_bad_huffman_counts() {
  std::string out("\xFF\xD8", 2);
  std::string dht(1, '\x00');  // class 0 (DC), table 0
  dht.append(16, '\xFF');      // counts: 255 codes of every length
  dht.append(16 * 255, '\x01');
  out += segment(0xC4, dht);
  std::string dqt(1, '\x00');
  dqt.append(64, '\x01');
  out += segment(0xDB, dqt);
  std::string sof("\x08", 1);
  put16(sof, 300);
  put16(sof, 300);
  sof += std::string("\x01\x01\x11\x00", 4);
  out += segment(0xC0, sof);
  out += segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  out.append(64, '\x00');
  out += "\xFF\xD9";
  return out;
}

inline std::string png_chunk(std::string_view type, std::string_view data, bool good_crc = true) {
  std::string s;
  put32(s, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  s += body;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  put32(s, static_cast<std::uint32_t>(good_crc ? crc : crc ^ 1));
  return s;
}

inline std::string png_ihdr(std::uint32_t w, std::uint32_t h, unsigned char colour_type, bool good_crc = true) {
  std::string d;
  put32(d, w);
  put32(d, h);
  d += static_cast<char>(8);  // bit depth
  d += static_cast<char>(colour_type);
  d += std::string("\x00\x00\x00", 3);
  return png_chunk("IHDR", d, good_crc);
}

inline std::string zlib(std::string_view raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  out.resize(n);
  return out;
}

// PNGs with one fault each, all claiming 1000 × 1000 pixels.
enum class PngFault { short_image_data, bad_header_crc, palette_without_plte, rows_with_bad_filters };

inline std::string crafted_png(PngFault fault) {
  constexpr std::uint32_t side = 1000;
  std::string out("\x89PNG\r\n\x1a\n", 8);
  switch (fault) {
    case PngFault::short_image_data:
      // Ten rows of a thousand: the stream ends early.
      out += png_ihdr(side, side, 2);
      out += png_chunk("IDAT", zlib(std::string(10 * (1 + side * 3), '\0')));
      break;
    case PngFault::bad_header_crc:
      out += png_ihdr(side, side, 2, false);
      out += png_chunk("IDAT", zlib(std::string(side * (1 + side * 3), '\0')));
      break;
    case PngFault::palette_without_plte:
      out += png_ihdr(side, side, 3);
      out += png_chunk("IDAT", zlib(std::string(side * (1 + side), '\x07')));
      break;
    case PngFault::rows_with_bad_filters:
      // Every row starts with filter type 200 (there are five).
      out += png_ihdr(side, side, 2);
      {
        std::string raw;
        for (std::uint32_t y = 0; y < side; ++y) {
          raw += static_cast<char>(200);
          raw.append(side * 3, '\x55');
        }
        out += png_chunk("IDAT", zlib(raw));
      }
      break;
  }
  out += png_chunk("IEND", "");
  return out;
}

}  // namespace picture::testing
