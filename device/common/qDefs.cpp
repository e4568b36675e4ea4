/*
 * Maps a model number to its display name by a linear search of a fixed table; any number not in
 * the table gives "Unknown".
 */
#include "corvantis/qDefs.h"

namespace {

struct ModelRow {
  uint32_t model;
  const char* name;
};

// Model numbers 4 to 27; the gaps are numbers not in use.
constexpr ModelRow kModels[] = {
    {4, "CV-Hub"},
    {5, "CV-Router"},
    {6, "CV-Relay4"},
    {7, "CV-Input8"},
    {8, "CV-Output8"},
    {9, "CV-Analog4"},
    {10, "CV-Thermo2"},
    {11, "CV-Stepper"},
    {12, "CV-Servo"},
    {13, "CV-Serial2"},
    {16, "CV-Ether"},
    {17, "CV-Wireless"},
    {18, "CV-Display"},
    {19, "CV-Sensor"},
    {22, "CV-Power"},
    {23, "CV-Counter"},
    {27, "CV-Bridge"},
};

}  // namespace

const char* qDefs_GetModelName(uint32_t model) {
  for (const ModelRow& row : kModels) {
    if (row.model == model) return row.name;
  }
  // Reached for the gaps, such as 14 or 15, and for anything outside 4 to 27; the result is never
  // null.
  return "Unknown";
}
