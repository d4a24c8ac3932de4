#include "document/layout.h"

#include "common/console.h"

namespace printprep {

placement placeOnPage(int32_t, int32_t) { return {}; }

void createPdf(const std::vector<img>&, const std::string& documentPath) {
  consoleLine("生成pdf:" + documentPath);
}

}  // namespace printprep
