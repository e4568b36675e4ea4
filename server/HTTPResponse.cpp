/*
 * Keeps the requested URL and appends each arriving body chunk in order.
 */
#include "server/HTTPResponse.h"

#include <utility>

HTTPResponse::HTTPResponse(std::string request) : request_(std::move(request)) {}

void HTTPResponse::process(const char* data, size_t length) { response_.append(data, length); }
