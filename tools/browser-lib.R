# Installs what the browser tests need (shinytest2 and chromote) into a
# library of their own:  Rscript tools/browser-lib.R LIB
#
# CRAN serves only the newest version of each package, and those ask for
# newer versions of some packages that the machine has from Debian (testthat,
# rlang, cli, ...). Installing those upgrades into the machine's own library
# would change every other R session; here they go into LIB alone, which only
# the browser tests put first on the library path. The script installs just
# the packages that are missing or too old, with the dependencies each of
# them names, and nothing when LIB is complete already.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L) stop("usage: Rscript tools/browser-lib.R LIB", call. = FALSE)
lib <- args[1]
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))

wanted <- c("shinytest2", "chromote")

installed <- function() {
  ip <- utils::installed.packages(lib.loc = .libPaths())
  # The first library on the path wins, as when the packages are loaded.
  ip[!duplicated(ip[, "Package"]), , drop = FALSE]
}

# Requirements "name (>= 1.2)" of one field of a package's description.
requirements <- function(field) {
  if (is.na(field)) return(list())
  parts <- trimws(strsplit(gsub("\\s+", " ", field), ",")[[1]])
  lapply(parts[nzchar(parts)], function(p) {
    list(name = trimws(sub("\\(.*$", "", p)),
         op = if (grepl("\\(", p)) sub(".*\\(\\s*([<>=]+).*", "\\1", p) else NA_character_,
         version = if (grepl("\\(", p)) trimws(sub(".*[<>=]+\\s*([^)]+)\\).*", "\\1", p)) else NA_character_)
  })
}

satisfied <- function(have, req) {
  if (is.na(have)) return(FALSE)
  if (is.na(req$op)) return(TRUE)
  do.call(req$op, list(package_version(have), package_version(req$version)))
}

# The packages to fetch: the wanted ones and, recursively, every package that
# one of them needs and the library path lacks in a sufficient version.
needed <- function(available) {
  ip <- installed()
  have <- stats::setNames(ip[, "Version"], ip[, "Package"])
  base <- ip[ip[, "Priority"] %in% "base", "Package"]
  queue <- wanted[!vapply(wanted, function(p) p %in% names(have), TRUE)]
  fetch <- character(0)
  while (length(queue)) {
    p <- queue[1]
    queue <- queue[-1]
    if (p %in% fetch) next
    if (!p %in% rownames(available)) stop(sprintf("%s is not on CRAN", p), call. = FALSE)
    fetch <- c(fetch, p)
    fields <- available[p, c("Depends", "Imports", "LinkingTo")]
    for (req in unlist(lapply(fields, requirements), recursive = FALSE)) {
      if (req$name %in% c("R", base) || req$name %in% fetch) next
      if (!satisfied(have[req$name], req)) queue <- c(queue, req$name)
    }
  }
  fetch
}

# Check the installed wanted packages' own requirements too, so that a
# library left incomplete by an interrupted run is completed.
complete <- function() {
  ip <- installed()
  have <- stats::setNames(ip[, "Version"], ip[, "Package"])
  if (!all(wanted %in% names(have))) return(FALSE)
  deps <- tools::package_dependencies(wanted, db = ip, which = c("Depends", "Imports", "LinkingTo"),
                                      recursive = TRUE)
  all(unlist(deps) %in% names(have))
}

if (!complete()) {
  available <- utils::available.packages()
  fetch <- needed(available)
  if (length(fetch)) {
    message("Installing from CRAN into ", lib, ": ", paste(fetch, collapse = " "))
    utils::install.packages(fetch, lib = lib, dependencies = FALSE, Ncpus = 2L, quiet = TRUE)
  }
  missing <- fetch[!fetch %in% rownames(utils::installed.packages(lib.loc = lib))]
  if (length(missing) || !complete()) {
    stop("could not install ", paste(missing, collapse = " "), " into ", lib, call. = FALSE)
  }
}
