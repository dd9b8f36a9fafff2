# Every condition the model layer raises goes through these helpers, so that
# callers can catch a kind of problem by class rather than by its text:
# "dornel_error" and "dornel_<kind>", e.g. "dornel_bad_argument",
# "dornel_unseen_level", "dornel_incompatible_stats", "dornel_too_few_digits".
# (The compiled routines keep their own condition classes.)

abort <- function(kind, message, ...) {
  stop(structure(class = c(paste0("dornel_", kind), "dornel_error", "error", "condition"),
                 list(message = message, call = NULL, ...)))
}

warn <- function(kind, message, ...) {
  warning(structure(class = c(paste0("dornel_", kind), "dornel_warning", "warning", "condition"),
                    list(message = message, call = NULL, ...)))
}

inform <- function(kind, message, ...) {
  message(structure(class = c(paste0("dornel_", kind), "dornel_message", "message", "condition"),
                    list(message = paste0(message, "\n"), call = NULL, ...)))
}
