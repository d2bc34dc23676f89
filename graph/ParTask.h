#pragma once
// One block's divisible work. `work()` is called once on every thread of the pool for every
// block (and may be called more than once on one thread within a cycle), so an implementation
// hands its items out to whoever calls it (for example through an atomic counter) and must be
// correct whether it is called once or many times.

namespace tavrin {

class ParTask {
public:
    // [any pool thread] One share of the block's work.
    virtual void work() = 0;
    virtual ~ParTask() = default;

protected:
    ParTask() = default;
    ParTask(const ParTask&) = default;
    ParTask& operator=(const ParTask&) = default;
};

}  // namespace tavrin
