#include "config/MService.h"

namespace ravonel {

void ResetMService() {}

}  // namespace ravonel
