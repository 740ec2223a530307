#!/usr/bin/python3
"""Runs a command in a network namespace of its own with loopback up and a veth pair whose
10.x address exists only there: aiortc, werift and Firefox gather no loopback candidates, so the
peer takes that address while the relay keeps its loopback ones, and no packet leaves the
namespace. Prints "netns=<address>" first and passes PEER_ADDR on. A namespace that cannot be
had fails the test. Usage: in_netns.py <command> [args...]"""
import os
import subprocess
import sys

if len(sys.argv) < 2:
    sys.exit('usage: in_netns.py <command> [args...]')
if os.environ.get('PEERS_NETNS_INSIDE') != '1':
    why = []
    for how in (['unshare', '-rn'], ['unshare', '-n']):
        r = subprocess.run(how + ['true'], capture_output=True, text=True)
        if r.returncode == 0:
            env = dict(os.environ, PEERS_NETNS_INSIDE='1')
            os.execvpe(how[0], how + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
        why.append(' '.join(how) + ': ' + r.stderr.strip())
    sys.exit('no network namespace: ' + '; '.join(why))

tag = os.getpid()
addr = '10.%d.%d.1' % (150 + tag % 50, (tag // 50) % 250)
for cmd in (['ip', 'link', 'set', 'lo', 'up'],
            ['ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1'],
            ['ip', 'addr', 'add', addr + '/24', 'dev', 'v0'],
            ['ip', 'link', 'set', 'v0', 'up'], ['ip', 'link', 'set', 'v1', 'up'],
            # Firefox gathers nothing without a default route; v1 is in here too, so a packet
            # for any other address dies inside the namespace.
            ['ip', 'route', 'add', 'default', 'dev', 'v0']):
    subprocess.run(cmd, check=True)
print('netns=' + addr, flush=True)
os.execvpe(sys.argv[1], sys.argv[1:], dict(os.environ, PEER_ADDR=addr))
