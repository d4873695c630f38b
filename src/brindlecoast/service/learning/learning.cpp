#include "brindlecoast/service/learning.hpp"

#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::learning {

Learning::Learning(storage::Store& store) : store_(store), records_(store.control()) {}

}  // namespace brindlecoast::service::learning
