#include "array/ArrayTableSet.h"

#include <iterator>

namespace tavrin {

const ProductInfo& ArrayTableSet::record(ProductId id) const
{
    static const ProductInfo empty;
    const auto found = products.find(id);
    return found == products.end() ? empty : found->second;
}

std::shared_ptr<const ArrayTableSet> ArrayTableSet::builtIn()
{
    // productInfo is complete before any ordinary static initialiser runs, and never changes.
    static const auto set = std::make_shared<const ArrayTableSet>(ArrayTableSet{
        {hoabeams_buf, std::size(hoabeams_buf)}, {se_buf, std::size(se_buf)}, productInfo});
    return set;
}

}  // namespace tavrin
