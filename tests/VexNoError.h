#pragma once
#include <system_error>

// What an operation of the layers below the link gives back on success, for EXPECT_EQ: the failure
// message then shows the error that came instead.
inline const std::error_code NoError;
