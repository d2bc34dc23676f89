/*
 * Loads the array geometry from a text file in the resources directory. ideal and asBuilt read the
 * same file and differ only in which columns become each Capsule: the built position with its gain
 * and phase, or the ideal position with unit gain and zero phase. A file that cannot be opened or
 * is malformed or incomplete throws std::runtime_error naming the path.
 */
#include "ArrayGeometry.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace arraysim {

std::string resourcePath(const std::string& file) { return std::string(ORBIPHON_RESOURCE_DIR) + "/" + file; }

std::string defaultGeometryPath() { return resourcePath("array_geometry.txt"); }

ArrayGeometry ArrayGeometry::ideal() { return load(defaultGeometryPath(), false); }
ArrayGeometry ArrayGeometry::asBuilt() { return load(defaultGeometryPath(), true); }

// Skips blank lines and lines starting with '#'. A line starting with "radius_m" gives the radius,
// and every other line must hold nine fields: index, ideal x y z, built x y z, gain and phase.
// Indices must run 0, 1, 2… in file order, because each is compared with the number of capsules
// read so far.
ArrayGeometry ArrayGeometry::load(const std::string& path, bool asBuilt)
{
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    ArrayGeometry geometry;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        if (line.rfind("radius_m", 0) == 0) {
            std::string key;
            fields >> key >> geometry.radiusM;
            continue;
        }
        int index = 0;
        Vec3 ideal{}, built{};
        double gain = 1.0, phase = 0.0;
        fields >> index >> ideal[0] >> ideal[1] >> ideal[2] >> built[0] >> built[1] >> built[2] >> gain >> phase;
        if (!fields || index != static_cast<int>(geometry.capsules.size()))
            throw std::runtime_error("malformed capsule line in " + path + ": " + line);
        geometry.capsules.push_back(asBuilt ? Capsule{built, gain, phase} : Capsule{ideal, 1.0, 0.0});
    }
    // Rejects a file with no capsule lines or no positive radius. The radius also stays 0 when the
    // value on the radius_m line fails to parse.
    if (geometry.radiusM <= 0.0 || geometry.capsules.empty()) throw std::runtime_error("incomplete geometry in " + path);
    return geometry;
}

}  // namespace arraysim
