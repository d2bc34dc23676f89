#pragma once
// Where the decoded air temperature goes: the array processor, which re-derives its frequency
// mapping from the speed of sound. An interface, so that the decode pass needs nothing of the
// processor and tests can watch what it passes.

namespace tavrin {

class TemperatureSink {
public:
    virtual ~TemperatureSink() = default;
    // [metadata thread, never an audio thread] The temperature to compensate for, in °C.
    virtual void setTemperature(double degreesCelsius) = 0;
};

// Forwards to any object with a `setTemperature(°C)` of its own (the array processor). The value
// is a multiple of 1/256 °C within ±128 °C, exact in single precision, so a float parameter
// loses nothing.
template <typename Processor>
class TemperatureForwarder final : public TemperatureSink {
public:
    explicit TemperatureForwarder(Processor& target) : processor(target) {}
    void setTemperature(double degreesCelsius) override
    {
        processor.setTemperature(static_cast<float>(degreesCelsius));
    }

private:
    Processor& processor;
};

}  // namespace tavrin
