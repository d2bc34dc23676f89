#pragma once
// Where the capsules of the simulated array sit and how they deviate from the design: the
// geometry the table generator wrote to resources/array_geometry.txt.

#include <array>
#include <string>
#include <vector>

namespace arraysim {

using Vec3 = std::array<double, 3>;  // x, y, z; unit vectors for directions

struct Capsule {
    Vec3 direction;        // from the sphere centre, unit length
    double gain = 1.0;     // linear
    double phaseRad = 0.0; // applied above 0 Hz
};

struct ArrayGeometry {
    double radiusM = 0.0;
    std::vector<Capsule> capsules;

    // The design: ideal directions, unit gains, no phase errors.
    static ArrayGeometry ideal();
    // The as-built array the generator measured se_buf on (position, gain, phase tolerances).
    static ArrayGeometry asBuilt();
    // Reads a geometry file; throws std::runtime_error when it cannot.
    static ArrayGeometry load(const std::string& path, bool asBuilt);
};

// A file of the resources/ directory (tables, geometry), by name.
std::string resourcePath(const std::string& file);

// The geometry file shipped with the tables.
std::string defaultGeometryPath();

}  // namespace arraysim
