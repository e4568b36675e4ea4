// The standard context of the device library.
#include "qLibraryContext.h"

qLibraryContext& qLibraryContext::standard() {
  static qLibraryContext* context = new qLibraryContext;
  return *context;
}
