#pragma once
// The product record: what the program knows about each microphone-array model.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin {

// Identifier of an array model, ordered by its value. The one known array has id 2.
using ProductId = std::int32_t;

struct ProductInfo {
    std::string name;
    std::int32_t capsuleCount = 0;  // raw channels the array delivers
    float auxFloat = 0.0f;          // stored, read by nothing
    std::int32_t auxInt = 0;        // stored, read by nothing
    double auxDouble = 0.0;         // stored, read by nothing
    // Noise amplitude spectral density of one capsule signal (full scale per sqrt(Hz));
    // entry i belongs to i * curveStepHz Hz. Entry 0 is never used.
    std::vector<double> spectrumCurve;
    double curveStepHz = 0.0;
};

// Every known product, by id. Built before any other static initialiser of the program runs
// and never changed afterwards by the program itself.
// [any thread] Read it with find() or productRecord(): operator[] inserts an unknown id, a write
// that races with every other reader of the map.
extern std::map<ProductId, ProductInfo> productInfo;

// [any thread] The record of id, or an empty record (no capsules) for an unknown id. Never
// changes the map, so any number of threads may call it at once.
const ProductInfo& productRecord(ProductId id);

}  // namespace tavrin
