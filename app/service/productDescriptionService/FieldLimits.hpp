// How long the texts of a save may be: the sizes of the shop's columns. A longer text would make
// a strict server fail the statement and a lenient one store it cut, so it is refused first.
#pragma once

#include "app/service/productDescriptionService/ProductDescriptionService.hpp"
#include "errors/Error.hpp"

namespace productDescriptionService {

// ErrBadField naming the first text longer than its column (characters for the VARCHAR columns,
// bytes for the TEXT ones); success otherwise. Names without a known column are left to the
// check of the field names.
errors::Error checkLengths(const Updates& updates);

}  // namespace productDescriptionService
