
import os
import sys

def g():
    return "a b"  # 

def h():
    a = 1
    b = 2
    c = 3
    return a + b + c

# trailing comment

Y = 2
def k():
    s = 'a'
    t = 'b'
    u = 'c'
    
    return s + t + u

if __name__ == '__main__':
    g()

