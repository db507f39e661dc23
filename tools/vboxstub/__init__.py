"""The VBoxManage stand-in's code; tools/VBoxManage is its entry script, and
its header documents the configuration (as does tools/README.md).

Modules, each importing only those above it:
  config     the run's home, stub.json and environment, global options
  texts      the real tool's texts: output, error blocks, codes, service log
  options    option parsing shared by the commands
  vmstate    a machine's state as it follows its VM process
  registry   state file, lock, VirtualBox.xml, machine lookups, settings file
  media      the media registry and the media commands
  faults     injected faults (the "faults" rules of stub.json)
  host       the host's memory and CPU model
  vmprocess  the detached VM process and its VBox.log
  showinfo   showvminfo
  machine    createvm, modifyvm, storage, bandwidth, shared folders, (un)registervm
  snapshots  snapshot
  listing    --version and list
  control    startvm, controlvm, debugvm
  commands   global options and the command dispatch: main()
"""
