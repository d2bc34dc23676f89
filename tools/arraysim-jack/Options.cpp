/*
 * Turns the command line into an Options value and supplies the help text. parseOptions walks argv
 * from the second entry: every option except --help and -h takes the next argument as its value,
 * which is checked by number, integer or signalKind. Any bad input throws std::invalid_argument
 * with a message meant for the user, which main prints before exiting with status 2. Options not
 * given keep the defaults set in Options.
 */
#include "Options.h"

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace tavrin::jacksim {

namespace {

// Accepts only text that is entirely a finite double. Trailing characters, NaN, infinity and
// stod's own exceptions (invalid_argument or out_of_range) all end in the same invalid_argument
// that names the option.
double number(std::string_view option, const char* text)
{
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        // `used` must equal the text's length, so "1e3" passes as 1000 but "1000Hz" fails, since
        // stod stops after 4 of its 6 characters.
        if (used == std::string_view(text).size() && std::isfinite(value)) return value;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(std::string(option) + " needs a number, not \"" + text + "\"");
}

// Checks the double against [lowest, highest] before casting, so "1e12" is rejected instead of
// overflowing int. "84.0" is accepted as 84 because it parses to a whole number.
int integer(std::string_view option, const char* text, int lowest, int highest)
{
    const double value = number(option, text);
    if (value != std::floor(value) || value < lowest || value > highest)
        throw std::invalid_argument(std::string(option) + " needs a whole number from " + std::to_string(lowest) +
                                    " to " + std::to_string(highest));
    return static_cast<int>(value);
}

// Maps only the exact, case-sensitive words to SignalKind, so "Plane" or "planewave" throw.
SignalKind signalKind(const char* text)
{
    const std::string_view kind(text);
    if (kind == "plane") return SignalKind::planeWave;
    if (kind == "noise") return SignalKind::diffuseNoise;
    if (kind == "counter") return SignalKind::counter;
    if (kind == "silence") return SignalKind::silence;
    throw std::invalid_argument("--signal is one of plane, noise, counter, silence; not \"" + std::string(kind) + "\"");
}

}  // namespace

// Later occurrences of an option overwrite earlier ones. --help only sets the flag and parsing
// goes on, so a bad option after --help still throws.
Options parseOptions(int argc, const char* const* argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option(argv[i]);
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        // An option in last place, such as a lone "--ports", reaches this check whether or not it
        // is known, so a missing value and an unknown trailing option share one message.
        if (i + 1 >= argc) throw std::invalid_argument("unknown option or missing value: " + std::string(option));
        // Pre-increments i so that the loop's own ++i moves past the value to the next option.
        const char* value = argv[++i];
        if (option == "--name")
            options.name = value;
        else if (option == "--ports")
            options.ports = integer(option, value, 1, 84);
        else if (option == "--signal")
            options.signal = signalKind(value);
        else if (option == "--frequency")
            options.frequencyHz = number(option, value);
        else if (option == "--azimuth")
            options.azimuthDeg = number(option, value);
        else if (option == "--elevation")
            options.elevationDeg = number(option, value);
        else if (option == "--level")
            options.levelDbfs = number(option, value);
        else if (option == "--tones")
            options.tonesDbfs = number(option, value);
        else if (option == "--temperature")
            options.temperatureC = number(option, value);
        else if (option == "--step-bits")
            options.stepBits = integer(option, value, 8, 24);
        else if (option == "--marker")
            options.marker = integer(option, value, 0, 65535);
        else if (option == "--seconds")
            options.seconds = number(option, value);
        else if (option == "--geometry") {
            // Only the exact words "ideal" and "as-built" are accepted, and the flag is set only
            // for "ideal".
            const std::string_view geometry(value);
            if (geometry != "ideal" && geometry != "as-built")
                throw std::invalid_argument("--geometry is ideal or as-built");
            options.idealGeometry = geometry == "ideal";
        } else if (option == "--seed")
            options.seed = static_cast<unsigned long long>(integer(option, value, 0, 1 << 30));
        else
            throw std::invalid_argument("unknown option: " + std::string(option));
    }
    return options;
}

// A raw string literal, so the help text's layout and quotation marks print as written; main
// writes it to stdout when --help is given.
std::string usage()
{
    return R"(usage: orbiphon-arraysim-jack [options]

A JACK client that plays the 84-capsule array: output ports capsule_01 .. capsule_84 in capsule
order, at the JACK server's rate and period, samples on a 24-bit grid that carry the array's
header (marker and temperature) in the least significant bits of channels 0 to 79. The plug-in
lists it as an input device under its client name.

options:
  --name NAME          JACK client name, used exactly (default "orbiphon 0a1b2c"); the plug-in
                       lists names holding "orbiphon " and six hexadecimal digits
  --ports N            number of output ports, 1 to 84 (default 84; 64 plays a miswired interface)
  --signal KIND        plane    a sine plane wave on the rigid sphere (default)
                       noise    diffuse noise (uncorrelated plane waves from all directions)
                       counter  exact codes for bit-exact transport checks (channel 80 counts frames)
                       silence  only the header bits
  --frequency HZ       plane-wave frequency (default 1000; rounded to loop exactly)
  --azimuth DEG        plane-wave direction, azimuth (default 0)
  --elevation DEG      plane-wave direction, elevation (default 0)
  --level DBFS         plane-wave peak or noise rms at the sphere centre (default -20)
  --tones DBFS         add the interface's steady 8 kHz and 16 kHz tones at this level
  --temperature C      air temperature: sent in the header and used for the sphere (default 20)
  --step-bits N        sample grid of N-bit samples, 8 to 24 (default 24)
  --marker N           header marker word (default 2; any other value is a corrupted marker)
  --seconds S          stop after S seconds (default: run until interrupted)
  --geometry G         ideal or as-built capsule positions and gains (default as-built)
  --seed N             seed of the noise and of the tones' spread across capsules (default 1)
  --help               this text

The server is the default JACK server, or the one named by JACK_DEFAULT_SERVER.
)";
}

}  // namespace tavrin::jacksim
