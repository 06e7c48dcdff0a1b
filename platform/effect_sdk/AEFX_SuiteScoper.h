// Suite scoper of the effect SDK: acquires a host suite for the lifetime of a scope and releases
// it at the end. When the host has no such suite it flags a displayed error in the output record,
// writes "Not able to acquire AEFX Suite." as the return message and throws A_Err_MISSING_SUITE.
// Entry points that use it must catch (no exception may cross into the host).
#pragma once

#include <cstring>

#include "effect_sdk/AE_Effect.h"

// What the scoper throws when a suite is missing.
struct AEFX_SuiteError {
    A_Err err;
};

template <typename SuiteType>
class AEFX_SuiteScoper {
public:
    AEFX_SuiteScoper(const PF_InData* in_data, const char* name, A_long version, PF_OutData* out_data = nullptr,
                     const char* err_msg = "Not able to acquire AEFX Suite.")
        : basic_(in_data ? in_data->pica_basicP : nullptr), name_(name), version_(version) {
        const void* suite = nullptr;
        if (basic_ && basic_->AcquireSuite) {
            if (basic_->AcquireSuite(name, version, &suite) != A_Err_NONE) suite = nullptr;
        }
        suite_ = static_cast<const SuiteType*>(suite);
        if (!suite_) {
            if (out_data) {
                out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
                std::strncpy(out_data->return_msg, err_msg, sizeof(out_data->return_msg) - 1);
                out_data->return_msg[sizeof(out_data->return_msg) - 1] = '\0';
            }
            throw AEFX_SuiteError{A_Err_MISSING_SUITE};
        }
    }
    ~AEFX_SuiteScoper() {
        if (suite_ && basic_ && basic_->ReleaseSuite) basic_->ReleaseSuite(name_, version_);
    }
    AEFX_SuiteScoper(const AEFX_SuiteScoper&) = delete;
    AEFX_SuiteScoper& operator=(const AEFX_SuiteScoper&) = delete;

    const SuiteType* operator->() const { return suite_; }
    const SuiteType* get() const { return suite_; }

private:
    SPBasicSuite* basic_;
    const char* name_;
    A_long version_;
    const SuiteType* suite_ = nullptr;
};
