#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed (a supervisor may start a program
// so). Called first in main, before anything else makes a descriptor: otherwise the first pipe or socket
// would take one of those numbers and console output would go into it. False when /dev/null cannot be
// opened; the descriptors that were open are left as they were.
bool VexOpenStandardDescriptors();
