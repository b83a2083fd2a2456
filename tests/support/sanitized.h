// VELMORA_SANITIZED is 1 in a build under AddressSanitizer, ThreadSanitizer
// or MemorySanitizer, which own the allocator and the locks; else 0.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
#ifndef VELMORA_SANITIZED
#define VELMORA_SANITIZED 0
#endif
