#include <cstdio>

#include "app/ProductInfo.h"

int main() {
  std::printf("Updater (Version: %s %s)\n", ProductInfo::kVersion, ProductInfo::kBuildDate);
  return 0;
}
