// The JSON Schema of the scenario format (sim/scenario.schema.json, built into the program), for
// editors to complete and check scenario files with.
#pragma once

namespace sgsim {

const char* ScenarioSchemaText();

}  // namespace sgsim
