#include "array/metadata.h"

namespace tavrin {
namespace {

ProductInfo orbiphonRecord()
{
    ProductInfo info;
    info.name = "orbiphon";
    info.capsuleCount = 84;
    info.auxFloat = 0.0625f;
    info.auxInt = 24;
    info.auxDouble = 63.245553203367585;  // sqrt(4000)
    // 0 to 20 kHz in 500 Hz steps. Entries 1, 2, 4, 10, 20, 30, 33 and 40 are measured; those
    // between lie on straight lines between them on log-log axes (tools/tablegen/curve.py).
    info.spectrumCurve = {
        0.0,         6.26377e-06, 4.46682e-06, 3.89733e-06, 3.53787e-06, 3.44248e-06, 3.36646e-06,
        3.30349e-06, 3.2499e-06,  3.20335e-06, 3.16228e-06, 3.07355e-06, 2.99472e-06, 2.92399e-06,
        2.86e-06,    2.80168e-06, 2.7482e-06,  2.6989e-06,  2.65322e-06, 2.61073e-06, 2.57105e-06,
        2.46138e-06, 2.36116e-06, 2.26922e-06, 2.18455e-06, 2.10631e-06, 2.03377e-06, 1.96633e-06,
        1.90347e-06, 1.84471e-06, 1.78967e-06, 1.77144e-06, 1.75396e-06, 1.73719e-06, 1.79406e-06,
        1.85107e-06, 1.9082e-06,  1.96546e-06, 2.02284e-06, 2.08034e-06, 2.13796e-06};
    info.curveStepHz = 500.0;
    return info;
}

}  // namespace

// The highest initialisation priority open to programs: constructed before the ordinary
// static initialisers of every translation unit, which may already look products up.
__attribute__((init_priority(101))) std::map<ProductId, ProductInfo> productInfo{{2, orbiphonRecord()}};

const ProductInfo& productRecord(ProductId id)
{
    static const ProductInfo empty;
    const auto found = productInfo.find(id);
    return found == productInfo.end() ? empty : found->second;
}

}  // namespace tavrin
