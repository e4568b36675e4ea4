/*
 * Builds HS256 JSON Web Tokens: JsonString quotes claim values and Base64 wraps OpenSSL's
 * EVP_EncodeBlock. Base64Url derives the unpadded URL form from Base64, and SignJwt joins the
 * encoded header and payload and appends their HMAC-SHA256.
 */
#include "Token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <vector>

namespace updateserver {

std::string Base64(const std::string& bytes) {
  // Leaves room for 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock
  // writes; 5 bytes need 8 + 1. The returned count excludes the NUL.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          snprintf(buffer, sizeof(buffer), "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string SignJwt(const std::string& payloadJson, const std::string& key) {
  const std::string signingInput =
      Base64Url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + Base64Url(payloadJson);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The MAC covers the header and payload text joined by "."; SHA-256 gives 32 bytes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLength);
  return signingInput + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), macLength));
}

}  // namespace updateserver
