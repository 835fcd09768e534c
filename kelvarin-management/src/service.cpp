#include "kelvarin_management/service.h"

namespace kelvarin_management::service {

LocalDate today() {
  return kelvarin_util::time::now().date;
}

}  // namespace kelvarin_management::service
