// Builds zip archives in memory with libzip, byte for byte the same for the same entries (fixed
// timestamps and attributes). Header-only; the build's stand-in archive generator uses it too.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
  // Stored as given: folders, "..", absolute names and all.
  std::string name;
  std::string data;
  // Stored uncompressed, so the data can be found (and damaged) in the archive bytes.
  bool stored = false;
};

inline std::string buildZip(const std::vector<ZipEntry>& entries) {
  // 2025-01-01 00:00:00 in MS-DOS form.
  constexpr zip_uint16_t kDosDate = ((2025 - 1980) << 9) | (1 << 5) | 1;
  constexpr zip_uint16_t kDosTime = 0;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!mem) throw std::runtime_error("zip buffer");
  zip_source_keep(mem);
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error(std::string("zip open: ") + zip_error_strerror(&err));
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW) : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(za));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(za, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
    zip_file_set_dostime(za, i, kDosTime, kDosDate, 0);
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(za));
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(mem, &st) != 0 || zip_source_open(mem) != 0) {
    zip_source_free(mem);
    throw std::runtime_error("zip read back");
  }
  out.resize(st.size);
  zip_int64_t n = zip_source_read(mem, out.data(), out.size());
  zip_source_close(mem);
  zip_source_free(mem);
  if (n != static_cast<zip_int64_t>(out.size())) throw std::runtime_error("zip read back");
  zip_error_fini(&err);
  return out;
}

}  // namespace testsupport
