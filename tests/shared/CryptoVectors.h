/*
 * Loads golden test data from the directory named by ZT_TEST_DATA_DIR. vector parses
 * crypto-vectors.txt once into a static map and decodes the named hex value. readBinary returns a
 * whole file as bytes, and vectorHex turns a vector back into upper-case hex. A missing file or
 * name throws std::runtime_error. If crypto-vectors.txt cannot be opened, the map stays empty and
 * every lookup throws.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Reads the golden vectors that make-crypto-vectors.py wrote with the openssl command
// line (tests/shared/data): "name=HEX" lines and raw binary files.
namespace CryptoVectors {

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Decodes pairs of digits; a trailing odd digit is dropped. A pair that does not start with a
  // hex digit makes std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::vector<uint8_t> readBinary(const std::string& name) {
  std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + name);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The named vector of crypto-vectors.txt as bytes; throws when it is missing.
inline std::vector<uint8_t> vector(const std::string& name) {
  // Built on the first call; function-local static initialization runs only once, even with
  // threads. The name is the text before the first '='. A later line with the same name overwrites
  // the earlier value.
  static const std::map<std::string, std::string> all = [] {
    std::map<std::string, std::string> values;
    std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/crypto-vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
      const auto equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }();
  const auto found = all.find(name);
  if (found == all.end()) throw std::runtime_error("missing vector " + name);
  return fromHex(found->second);
}

inline std::string vectorHex(const std::string& name) {
  std::ostringstream text;
  static const char kDigits[] = "0123456789ABCDEF";
  // The high nibble is written first, so the byte 0x3C becomes "3C".
  for (const uint8_t byte : vector(name)) text << kDigits[byte >> 4] << kDigits[byte & 15];
  return text.str();
}

}  // namespace CryptoVectors
