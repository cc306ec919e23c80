// How many processors the process may run on, behind one function that each
// system's layer implements.
#pragma once

namespace linksift {

// The processors this process may run on (its affinity where the system has
// one), at least 1.
unsigned processor_count();

}  // namespace linksift
