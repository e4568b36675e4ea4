// Signed JSON Web Tokens (HS256) and the Base64 forms they use.
#pragma once

#include <string>

namespace updateserver {

std::string Base64(const std::string& bytes);     // standard alphabet, "=" padding
std::string Base64Url(const std::string& bytes);  // URL alphabet, no padding
std::string JsonString(const std::string& text);  // quoted and escaped

// header.payload.signature with header {"alg":"HS256","typ":"JWT"}; payloadJson is the
// claims object as JSON text.
std::string SignJwt(const std::string& payloadJson, const std::string& key);

}  // namespace updateserver
