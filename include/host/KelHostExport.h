/* Visibility of the host libraries' interface.
 *
 * Everything we build defaults to hidden symbols; the classes and functions
 * that the host libraries offer to components are marked with KEL_HOST_API so
 * that they stay reachable across shared-library boundaries (type information
 * of KelNetconfAgent::Error included, so that it can be caught by reference in
 * a component). */
#ifndef KEL_HOST_EXPORT_H
#define KEL_HOST_EXPORT_H

#if defined(__GNUC__)
#define KEL_HOST_API __attribute__((visibility("default")))
#else
#define KEL_HOST_API
#endif

#endif
