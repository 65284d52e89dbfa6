// The writes the property tables name in their write column (writes.cpp).
// Each checks the size, then the value, stores a real change under the state
// lock and reports what changed; a value equal to the stored one is no
// failure and reports nothing.
#pragma once

#include "property_table.hpp"

namespace veyra::umbra {

// The box (object 2).
OSStatus writeBoxName(const Written& w, ChangedProperties& changed);
OSStatus writeBoxIdentify(const Written& w, ChangedProperties& changed);
OSStatus writeBoxAcquired(const Written& w, ChangedProperties& changed);

// Both devices (3 and 12).
OSStatus writeNominalSampleRate(const Written& w, ChangedProperties& changed);

// Both streams (4 and 7).
OSStatus writeStreamFormat(const Written& w, ChangedProperties& changed);
OSStatus writeStreamIsActive(const Written& w, ChangedProperties& changed);

// The controls (5 to 11).
OSStatus writeVolumeScalar(const Written& w, ChangedProperties& changed);
OSStatus writeVolumeDecibels(const Written& w, ChangedProperties& changed);
OSStatus writeMute(const Written& w, ChangedProperties& changed);
OSStatus writePitch(const Written& w, ChangedProperties& changed);
OSStatus writeClockSource(const Written& w, ChangedProperties& changed);

}  // namespace veyra::umbra
