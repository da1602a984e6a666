// The per-thread relay queue: posts of {target, message, wParam, lParam} made
// from any thread and delivered on the thread that made the target, for code
// that must hand work to a thread without linking the window layer (the
// manager relays asynchronous query notifications this way). Each thread's
// queue has an eventfd that reads as readable while posts wait, so that any
// loop can sleep on it beside its own wake-ups; the window layer's message
// loops drain the queue, code without a user interface calls
// ThreadQueue_Pump().
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::sys {

// Called on the target's thread for each post, in posting order.
using ThreadQueueHandler = void (*)(void* data, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);

// A target: an opaque handle, never reused within the process, so that a post
// to a destroyed target is refused instead of reaching a stranger.
struct ThreadQueueTarget;

// Makes a target bound to the calling thread's queue (made on first use).
// Null with kErrorInvalidParameter when handler is null.
ThreadQueueTarget* ThreadQueue_CreateTarget(ThreadQueueHandler handler, void* data);

// Destroys a target of the calling thread and drops the posts waiting for it.
// False with kErrorInvalidHandle for an unknown or destroyed target, with
// kErrorAccessDenied when called from another thread.
bool ThreadQueue_DestroyTarget(ThreadQueueTarget* target);

// Posts to a target from any thread. False with kErrorInvalidHandle when the
// target does not exist (destroyed, or its thread has ended).
bool ThreadQueue_Post(ThreadQueueTarget* target, uint32_t message, uintptr_t wparam,
                      intptr_t lparam);

// Delivers the posts that wait for the calling thread's targets when the call
// begins (posts made by the handlers wait for the next pump), each with no
// lock held, so a handler may post, pump again or destroy targets. Answers
// the number delivered.
size_t ThreadQueue_Pump();

// True while posts wait for the calling thread.
bool ThreadQueue_HasPosts();

// The calling thread's eventfd: readable while posts wait. Owned by the
// queue, valid for the thread's life; never read or close it.
int ThreadQueue_WakeFd();

}  // namespace kelto::sys
