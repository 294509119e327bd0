# Writes the approved-digest source from the digest of FILE (cmake -P script).
file(SHA256 "${FILE}" KEST_EXPECTED_CORE_DIGEST)
configure_file("${TEMPLATE}" "${OUT}.tmp" @ONLY)
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
