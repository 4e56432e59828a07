# The module's main scenarios one after another in one boot (for the extra
# kernels, where a boot each would cost more than it tells): fire, safety,
# hostile and stress, each in a shell of its own with the module loaded and
# unloaded by the scenario itself. Every scenario runs, whatever the one
# before it did; the summary names each result.
here="$KV_VM_HELPERS/scenarios"
echo "kernel: $(uname -r) ($(uname -v)), $(nproc) processors"
status=0
results=()
for name in kmod_fire kmod_safety kmod_hostile kmod_stress; do
  echo "=== $name"
  # The scenarios keep their fifos and recordings at fixed paths in /tmp:
  # clear what the one before left (never a folder bound in from the host).
  for entry in /tmp/* /tmp/.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    mountpoint -q "$entry" && continue
    [[ $entry == /tmp/home || $entry == /tmp/runtime ]] && continue
    rm -rf "$entry"
  done
  (cd /tmp && bash "$here/$name.sh")
  result=$?
  if ((result == 0)); then
    results+=("$name: pass")
  else
    # Status 3: the harness's own trigger or recorder failed, not the module.
    ((result == 3)) && results+=("$name: FAIL (harness)") || results+=("$name: FAIL")
    status=1
    # A failed scenario may leave the module loaded; the next one loads it afresh.
    rmmod korvanteth 2>/dev/null
  fi
done
echo "=== summary on $(uname -r)"
printf '  %s\n' "${results[@]}"
exit $status
