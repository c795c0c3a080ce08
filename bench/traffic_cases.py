#!/usr/bin/env python3
"""Crafted captures of the traffic classes that public captures hold and a first engine
missed: connections without a captured SYN (request, SYN-ACK, Fast Open), a permanent gap on
keep-alive, bare-LF headers, lower-case field names, query strings of one path, encoded
names, multipart/byteranges, a resumed part whose start was never captured, a chunked body
followed by the next response, a WebSocket upgrade, "Content-Length: 0 ", a final header cut
after "100 Continue". Writes them to DIR (never into the tree) and replays each through the
kestrup-cli given, counting the files saved byte for byte.

    bench/traffic_cases.py build/cli/kestrup-cli /tmp/kestrup-traffic
"""
import json, os, shutil, struct, subprocess, sys


def write_cases(out):
    def csum(b):
        if len(b)%2: b+=b'\0'
        s=sum(struct.unpack('!%dH'%(len(b)//2),b)); s=(s>>16)+(s&0xffff); s+=s>>16; return (~s)&0xffff
    def frame(src,dst,sp,dp,seq,ack,flags,payload=b''):
        tcp=struct.pack('!HHIIBBHHH',sp,dp,seq&0xffffffff,ack&0xffffffff,5<<4,flags,65535,0,0)+payload
        ip=struct.pack('!BBHHHBBH4s4s',0x45,0,20+len(tcp),0,0x4000,64,6,0,bytes(src),bytes(dst))
        ip=ip[:10]+struct.pack('!H',csum(ip))+ip[12:]
        return b'\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00'+ip+tcp
    C=[10,0,0,1]; S=[10,0,0,2]
    class Talk:
        def __init__(s,port): s.port=port; s.cs=1000; s.ss=5000; s.frames=[]
        def syn(s): s.frames.append(frame(C,S,s.port,80,s.cs-1,0,0x02))
        def synack(s): s.frames.append(frame(S,C,80,s.port,s.ss-1,s.cs,0x12))
        def tfo(s,req): s.frames.append(frame(C,S,s.port,80,s.cs-1,0,0x02,req)); s.cs+=len(req)
        def get(s,req,ack=None): s.frames.append(frame(C,S,s.port,80,s.cs,s.ss if ack is None else ack,0x18,req)); s.cs+=len(req)
        def serve(s,data,seg=1400,skip=(),fin=False):
            for i in range(0,len(data),seg):
                if i//seg not in skip:
                    last=i+seg>=len(data)
                    s.frames.append(frame(S,C,80,s.port,s.ss+i,s.cs,0x19 if (last and fin) else 0x18,data[i:i+seg]))
            s.ss+=len(data)
    def body(n,seed): return bytes((i*7+seed+i//251)%256 for i in range(n))
    def ok(b,extra=b''): return b'HTTP/1.1 200 OK\r\nContent-Length: '+str(len(b)).encode()+b'\r\n'+extra+b'\r\n'+b
    def G(p,extra=b''): return b'GET '+p+b' HTTP/1.1\r\nHost: srv\r\n'+extra+b'\r\n'
    cases={}
    def case(name,talks,expect,opts=[]): cases[name]=(sum((t.frames for t in talks),[]),expect,opts)
    # a. capture starts mid-connection, at a request
    t=Talk(40001); t.get(G(b'/mid.bin')); b=body(5000,1); t.serve(ok(b),fin=True); case('no-syn-request',[t],{'srv/mid.bin':b})
    # b. starts at the SYN-ACK
    t=Talk(40002); t.synack(); t.get(G(b'/synack.bin')); b=body(4000,2); t.serve(ok(b),fin=True); case('synack-start',[t],{'srv/synack.bin':b})
    # c. TCP Fast Open
    t=Talk(40003); t.tfo(G(b'/tfo.bin')); t.synack(); b=body(3000,3); t.serve(ok(b),fin=True); case('fast-open',[t],{'srv/tfo.bin':b})
    # d. permanent hole in response 2 of 4, keep-alive
    t=Talk(40004); t.syn(); exp={}
    for n in range(1,5):
        t.get(G(b'/k%d.bin'%n)); b=body(6000,10+n); t.serve(ok(b),skip=(2,) if n==2 else (),fin=(n==4))
        if n!=2: exp['srv/k%d.bin'%n]=b
    case('permanent-hole',[t],exp)
    # e. bare LF header blocks
    t=Talk(40005); t.syn(); t.get(b'GET /lf.txt HTTP/1.1\nHost: srv\n\n'); b=body(2000,5)
    t.serve(b'HTTP/1.1 200 OK\nContent-Length: 2000\n\n'+b,fin=True); case('bare-lf',[t],{'srv/lf.txt':b})
    # f. three query strings of one path
    ts=[];exp={}
    for n in range(1,4):
        t=Talk(40010+n); t.syn(); t.get(G(b'/download.php?id=%d'%n)); b=body(1000+n,20+n); t.serve(ok(b),fin=True); ts.append(t)
        exp['srv/download.php' if n==1 else 'srv/download-%d.php'%n]=b
    case('query-strings',ts,exp,['--no-overwrite'])
    # g. lower-case field names
    t=Talk(40020); t.syn(); t.get(b'GET /lc.bin HTTP/1.1\r\nhost: srv\r\n\r\n'); b=body(3000,6)
    t.serve(b'HTTP/1.1 200 OK\r\ncontent-length: 3000\r\n\r\n'+b)
    t.get(G(b'/lc2.txt')); t.serve(b'HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',fin=True)
    case('lower-case-names',[t],{'srv/lc.bin':b,'srv/lc2.txt':b'hello'})
    # h. browser-like names
    ts=[];exp={}
    for i,(p,r) in enumerate([(b'/img/sub%20dir/e%20f.png','srv/img/sub dir/e f.png'),(b'/img/sub%20dir/g.gif','srv/img/sub dir/g.gif'),(b'/c++/a+b.txt','srv/c++/a+b.txt'),(b'/docs/Annual%20Report.pdf','srv/docs/Annual Report.pdf')]):
        t=Talk(40030+i); t.syn(); t.get(G(p)); b=body(1500+i,30+i); t.serve(ok(b),fin=True); ts.append(t); exp[r]=b
    case('encoded-names',ts,exp)
    # i. multipart/byteranges covering the file
    f=body(3000,7); parts=[(2000,2999),(0,999),(1000,1999)]
    mp=b''.join(b'--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/3000\r\n\r\n'%(a,z)+f[a:z+1]+b'\r\n' for a,z in parts)+b'--SEP--\r\n'
    t=Talk(40040); t.syn(); t.get(G(b'/mp.bin',b'Range: bytes=2000-2999,0-999,1000-1999\r\n'))
    t.serve(b'HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=SEP\r\nContent-Length: %d\r\n\r\n'%len(mp)+mp,fin=True)
    case('multipart-byteranges',[t],{'srv/mp.bin':f})
    # j. a resumed part whose start was never captured
    p=body(2000,8); t=Talk(40041); t.syn(); t.get(G(b'/late.iso',b'Range: bytes=1048576-\r\n'))
    t.serve(b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1048576-1050575/3000000\r\nContent-Length: 2000\r\n\r\n'+p,fin=True)
    case('resumed-part-unplaced',[t],{'srv/late.iso.part-1048576-1050575':p})
    # k. chunked tail then a pipelined response in the same segment
    t=Talk(40050); t.syn(); t.get(G(b'/p1.txt')+G(b'/p2.txt')); b=body(500,9)
    t.serve(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'+ok(b),seg=4000,fin=True)
    case('chunk-tail-pipelined',[t],{'srv/p1.txt':b'hello','srv/p2.txt':b})
    # l. WebSocket upgrade: nothing to save
    t=Talk(40060); t.syn(); t.get(G(b'/ws',b'Upgrade: websocket\r\nConnection: Upgrade\r\n'))
    t.serve(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello\x81\x03abc'); t.serve(b'\x81\x02hi',fin=True)
    case('websocket-101',[t],{})
    # m. Content-Length: 0 with a blank, then a download on the same connection
    t=Talk(40070); t.syn(); t.get(G(b'/zero')); t.serve(b'HTTP/1.1 200 OK\r\nContent-Length: 0 \r\n\r\n')
    b=body(2500,11); t.get(G(b'/after.bin')); t.serve(ok(b),fin=True); case('zero-length-blank',[t],{'srv/after.bin':b})
    # n. 100 Continue and a final header cut by the segment end
    t=Talk(40080); t.syn(); t.get(G(b'/cont.bin')); b=body(1200,12)
    fh=b'HTTP/1.1 200 OK\r\nContent-Length: 1200\r\n\r\n'
    t.frames.append(frame(S,C,80,t.port,t.ss,t.cs,0x18,b'HTTP/1.1 100 Continue\r\n\r\n'+fh[:20])); t.ss+=len(b'HTTP/1.1 100 Continue\r\n\r\n')+20
    t.serve(fh[20:]+b,fin=True); case('continue-cut-header',[t],{'srv/cont.bin':b})
    os.makedirs(out,exist_ok=True)
    meta={}
    for name,(frames,expect,opts) in cases.items():
        with open(os.path.join(out,name+'.pcap'),'wb') as fh:
            fh.write(struct.pack('<IHHiIII',0xa1b2c3d4,2,4,0,0,262144,1))
            for i,fr in enumerate(frames): fh.write(struct.pack('<IIII',1700000000+i//1000,i%1000*1000,len(fr),len(fr))+fr)
        meta[name]={'expect':{k:v.hex() for k,v in expect.items()},'opts':opts}
    json.dump(meta,open(os.path.join(out,'cases.json'),'w'))


def replay(cli, d):
    meta=json.load(open(os.path.join(d,'cases.json')))
    tot_ok=tot=0; tot_extra=0
    for name,m in meta.items():
        o=os.path.join(d,'out-'+os.path.basename(os.path.dirname(cli+'/'))+'-'+name); shutil.rmtree(o,ignore_errors=True)
        opts=[x for x in m['opts']]
        r=subprocess.run([cli,'-r',os.path.join(d,name+'.pcap'),'-o',o,'--subfolders','-q']+opts,capture_output=True)
        if r.returncode==2:  # option unknown to this build
            r=subprocess.run([cli,'-r',os.path.join(d,name+'.pcap'),'-o',o,'--subfolders','-q'],capture_output=True)
        good=0
        for rel,hexb in m['expect'].items():
            p=os.path.join(o,rel)
            if os.path.exists(p) and open(p,'rb').read()==bytes.fromhex(hexb): good+=1
        saved=[os.path.relpath(os.path.join(a,f),o) for a,_,fs in os.walk(o) for f in fs]
        extra=len([s for s in saved if s not in m['expect']])
        print('%-24s %d/%d exact, %d other files'%(name,good,len(m['expect']),extra))
        tot_ok+=good; tot+=len(m['expect']); tot_extra+=extra
    print('TOTAL %d/%d exact, %d other files'%(tot_ok,tot,tot_extra))


if __name__ == "__main__":
    cli, d = sys.argv[1], sys.argv[2]
    write_cases(d)
    replay(os.path.abspath(cli), d)
